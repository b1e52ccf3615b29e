// The request journal under run/ on its own: tickets, the daemon's request
// notes, outcomes (the first writer wins, also against a writer in another
// process at the same moment), copy records and the marks of the daemon and
// the copy helper.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "journal/journal.h"
#include "support/tempprefix.h"

namespace {

bool FileExists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

class Journal : public ::testing::Test {
 protected:
  TempPrefix prefix_;
};

TEST_F(Journal, TicketsNeverRepeatEvenForTheSameTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Ticket t;
    NewTicket("App3", 1000, t);  // a clock that stands still
    EXPECT_EQ(std::string(t.view()).rfind("App3-", 0), 0u) << t.c_str();
    EXPECT_TRUE(seen.insert(std::string(t.view())).second) << t.c_str();
  }
  Ticket later;
  NewTicket("App3", RealTimeNs(), later);
  EXPECT_TRUE(seen.insert(std::string(later.view())).second);
}

TEST_F(Journal, RunNamesSpellEveryPathTheSameSafeWay) {
  HostPath a, b, c;
  ASSERT_TRUE(RunName("copies", "e:\\memo1.txt", ".rec", a));
  ASSERT_TRUE(RunName("copies", "E:/MEMO1.TXT", ".rec", b));
  EXPECT_EQ(a, b.view());  // case and separators do not make another file
  EXPECT_EQ(std::string(a.view()), prefix_.path("run/copies/E__MEMO1.TXT.rec"));
  ASSERT_TRUE(RunName("copies", "E:\\50%\xE4\n.txt", "", c));
  EXPECT_EQ(std::string(c.view()), prefix_.path("run/copies/E__50%25%E4_.TXT"));
}

// A note holds any path whole, '%', CR and LF included, and keeps its state
// and the program's process.
TEST_F(Journal, RequestNotesRoundTrip) {
  const std::string longDos = "E:\\odd 100%\r\nname\xE4.txt";
  Ticket t;
  ASSERT_TRUE(JournalStaging(4, "C:\\EDIT.EXE " + longDos, longDos, "E:\\Oddnam4.txt", t));
  StagedRequest n;
  ASSERT_TRUE(ReadStaged(4, &n));
  EXPECT_EQ(n.ticket, t.view());
  EXPECT_EQ(std::string(n.longDos.view()), longDos);
  EXPECT_EQ(std::string(n.request.view()), "C:\\EDIT.EXE " + longDos);
  EXPECT_EQ(std::string(n.shortDos.view()), "E:\\Oddnam4.txt");
  EXPECT_EQ(n.state, RequestState::Staged);
  EXPECT_FALSE(ReadStaged(5, &n));  // another slot has no note

  Owner program{4711, 123456789};
  ASSERT_TRUE(NoteRequestState(4, t.view(), RequestState::Running, program));
  ASSERT_TRUE(ReadStaged(4, &n));
  EXPECT_EQ(n.state, RequestState::Running);
  EXPECT_EQ(n.program.pid, 4711);
  EXPECT_EQ(n.program.start, 123456789u);
  EXPECT_EQ(std::string(n.longDos.view()), longDos);                   // only the state changed
  EXPECT_FALSE(NoteRequestState(4, "App4-1", RequestState::Emptied));  // another ticket's note is left alone
  ASSERT_TRUE(ReadStaged(4, &n));
  EXPECT_EQ(n.state, RequestState::Running);

  // Staged again by a daemon that started anew: the same ticket and time.
  Ticket again;
  ASSERT_TRUE(JournalStaging(4, "C:\\EDIT.EXE " + longDos, longDos, "E:\\Oddnam4.txt", again, &n));
  EXPECT_EQ(again, t.view());
}

TEST_F(Journal, TheFirstOutcomeStands) {
  Text<4095> o;
  EXPECT_FALSE(ReadOutcome("App1-7", o));
  EXPECT_TRUE(RecordOutcome("App1-7", "written back"));
  EXPECT_FALSE(RecordOutcome("App1-7", "copy failed: too late"));
  ASSERT_TRUE(ReadOutcome("App1-7", o));
  EXPECT_EQ(o.view(), "written back\n");
  EXPECT_FALSE(RecordOutcome("", "nothing"));  // no ticket, no outcome
}

// Two processes record outcomes of the same tickets at once: each ticket
// gets exactly one, whole, and exactly one writer is told it recorded it.
TEST_F(Journal, TwoWritersAtOnceLeaveExactlyOneWholeOutcome) {
  constexpr int kTickets = 60;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t kids[2];
  for (int w = 0; w < 2; ++w) {
    kids[w] = fork();
    ASSERT_GE(kids[w], 0);
    if (kids[w] == 0) {
      char go;
      close(ready[1]);
      if (read(ready[0], &go, 1) != 0) _exit(99);  // all start when the pipe closes
      unsigned won = 0;
      for (int i = 0; i < kTickets; ++i) {
        std::string text = (w == 0 ? "written back: by writer A " : "conflict: by writer B ") + std::string(300, 'x');
        if (RecordOutcome("App2-" + std::to_string(i), text)) ++won;
      }
      _exit(static_cast<int>(won));
    }
  }
  close(ready[0]);
  close(ready[1]);
  int total = 0;
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(k, &status, 0), k);
    ASSERT_TRUE(WIFEXITED(status));
    total += WEXITSTATUS(status);
  }
  EXPECT_EQ(total, kTickets);  // one winner per ticket
  for (int i = 0; i < kTickets; ++i) {
    Text<4095> o;
    ASSERT_TRUE(ReadOutcome("App2-" + std::to_string(i), o)) << i;
    std::string s(o.view());
    EXPECT_TRUE(s == "written back: by writer A " + std::string(300, 'x') + "\n" ||
                s == "conflict: by writer B " + std::string(300, 'x') + "\n")
        << s;
  }
  // Nothing of the writers is left beside the outcomes.
  for (const std::string& n : DirEntries(prefix_.path("run/outcomes")))
    EXPECT_EQ(n.find(".new"), std::string::npos) << n;
}

TEST_F(Journal, CopyRecordsRoundTrip) {
  HostPath path;
  ASSERT_TRUE(RunName("copies", "E:\\Memo1.txt", ".rec", path));
  CopyRecord rec;
  rec.ticket.assign("App1-42");
  rec.state = CopyState::Copied;
  rec.longHost.assign("/home/ann/odd 100%\nname.txt");
  rec.tmp.assign("/tmp/x/.kelhub-1-2.tmp");
  rec.owner = Owner{77, 88};
  rec.size = 1ull << 40;
  rec.sum = 0xFEDCBA9876543210ull;
  rec.longStamp = FileStamp{1, 2, 3, -4, 5};
  rec.copyStamp = FileStamp{6, 7, 8, 9, -10};
  rec.quick = true;
  ASSERT_TRUE(WriteRecord(path.c_str(), rec));
  CopyRecord back;
  ASSERT_TRUE(ReadRecord(path.c_str(), &back));
  EXPECT_EQ(back.ticket, rec.ticket.view());
  EXPECT_EQ(back.state, rec.state);
  EXPECT_EQ(back.longHost, rec.longHost.view());
  EXPECT_EQ(back.tmp, rec.tmp.view());
  EXPECT_EQ(back.owner.pid, 77);
  EXPECT_EQ(back.owner.start, 88u);
  EXPECT_EQ(back.size, rec.size);
  EXPECT_EQ(back.sum, rec.sum);
  EXPECT_EQ(back.longStamp, rec.longStamp);
  EXPECT_EQ(back.copyStamp, rec.copyStamp);
  EXPECT_TRUE(back.quick);
  // A torn or foreign record is no record.
  WriteFile(path.c_str(), "ticket=App1-42\nstate=copied\n");
  EXPECT_FALSE(ReadRecord(path.c_str(), &back));
}

TEST_F(Journal, MarksOfTheDaemonAndTheHelper) {
  Ticket t;
  Text<512> note;
  EXPECT_FALSE(ReadWriteBack("E:\\Memo1.txt", t, note));
  ASSERT_TRUE(NoteWriteBack("App1-5", "E:\\Memo1.txt", "the program ended with exit code 3"));
  ASSERT_TRUE(ReadWriteBack("e:\\memo1.txt", t, note));  // spelt as RunName spells it
  EXPECT_EQ(t, "App1-5");
  EXPECT_EQ(note.view(), "the program ended with exit code 3");
  ForgetWriteBack("E:\\Memo1.txt");
  EXPECT_FALSE(ReadWriteBack("E:\\Memo1.txt", t, note));

  HostPath mark;
  ASSERT_TRUE(RunName("copies", "E:\\Memo1.txt", ".k", mark));
  ASSERT_TRUE(MarkStagingStarted("App1-6", "E:\\Memo1.txt"));
  EXPECT_TRUE(FileExists(mark.c_str()));
  ForgetDeadStagingMark("E:\\Memo1.txt");  // this process lives: the mark stays
  EXPECT_TRUE(FileExists(mark.c_str()));
  ForgetStagingMark("E:\\Memo1.txt");
  EXPECT_FALSE(FileExists(mark.c_str()));

  // A mark whose helper is gone goes.
  pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) _exit(MarkStagingStarted("App1-7", "E:\\Memo1.txt") ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(kid, &status, 0), kid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(FileExists(mark.c_str()));
  ForgetDeadStagingMark("E:\\Memo1.txt");
  EXPECT_FALSE(FileExists(mark.c_str()));
}

}  // namespace
