// End-to-end tests: a request filed with kelhub on a temporary prefix goes
// through the slot file (filed by kel's rules), cmd, KELD.CMD, keldmn, boxhop
// and KELHUB.CMD; a stand-in "Windows program" edits the 8.3 copy and the
// edit arrives in the long file, and kelhub open --wait is told the outcome.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/childrun.h"
#include "support/tempprefix.h"

namespace {

// The stand-in editor: handed the DOS path of the short copy, it appends a
// line. With a second argument file it first waits until that file exists.
constexpr const char* kEditor =
    "#!/bin/sh\n"
    "file=$(kelpath \"$1\") || exit 1\n"
    "printf 'edited as %s\\r\\n' \"$1\" >>\"$file\"\n";

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = EnvWithout({"KELHUB_PREFIX", "COMSPEC", "PATH", "KELHUB_SESSION"});
    env_.push_back("KELHUB_PREFIX=" + prefix_.dir());
    env_.push_back(std::string("PATH=") + KEL_BIN_DIR + ":/usr/bin:/bin");
    ChildRun init = kelhub({"init"});
    ASSERT_EQ(init.code, 0) << init.err;
    // Poll every 0.1 s; close after 20 idle polls so no daemon outlives a test.
    std::string ini = prefix_.path("drive_c/windows/KELHUB.INI");
    std::string body = ReadWholeFile(ini);
    ASSERT_NE(body.find("Pause=1\r\n"), std::string::npos);
    body.replace(body.find("Pause=1\r\n"), 9, "Pause=0\r\n");
    body.replace(body.find("DmnTimeout=32767\r\n"), 18, "DmnTimeout=20\r\n");
    WriteFile(ini, body);
    docs_ = prefix_.path("docs");
    MakeDirs(docs_ + "/Quarterly Reports");
    ASSERT_EQ(kelhub({"drive", "E:", docs_}).code, 0);
    WriteFile(prefix_.path("drive_c/apps/edit.exe"), kEditor, 0755);
  }
  void TearDown() override { kelhub({"stop"}); }

  ChildRun kelhub(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"kelhub"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(std::string(KEL_BIN_DIR) + "/kelhub", argv, env_, 60);
  }

  TempPrefix prefix_;
  std::vector<std::string> env_;
  std::string docs_;
};

TEST_F(EndToEnd, RequestIsServedAndTheEditArrivesInTheLongFile) {
  std::string doc = docs_ + "/Quarterly Reports/Summer Plan f\xC3\xBCr 2027.txt";
  WriteFile(doc, "Summer plan\r\n");
  ChildRun r = kelhub({"open", "--wait", prefix_.path("drive_c/apps/edit.exe"), doc});
  EXPECT_NE(
      r.out.find("filed in slot App1: C:\\apps\\edit.exe \"E:\\Quarterly Reports\\Summer Plan f\xC3\xBCr 2027.txt\""),
      std::string::npos)
      << r.out;
  ASSERT_EQ(r.code, 0) << r.out << r.err << ReadWholeFile(prefix_.path("log/kelhub.log"));
  EXPECT_NE(r.out.find("written back: " + doc), std::string::npos) << r.out;
  std::string edited = "Summer plan\r\nedited as E:\\SummerP1.txt\r\n";
  EXPECT_EQ(ReadWholeFile(doc), edited);

  // Nothing is left in the drive's root, and the slot is free again.
  ChildRun ls = RunChild("/bin/ls", {"ls", "-A", docs_}, {});
  EXPECT_EQ(ls.out, "Quarterly Reports\n");
  std::string ini = ReadWholeFile(prefix_.path("drive_c/windows/KELHUB.INI"));
  EXPECT_NE(ini.find("\r\nApp1=\r\n"), std::string::npos) << ini;
  ChildRun status = kelhub({"status"});
  EXPECT_NE(status.out.find("in flight: none (9 slots free)\n"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("left over"), std::string::npos) << status.out;
}

// Another kelhub earlier on PATH (the system's /usr/bin/kelhub while a build
// tree or another installation serves) is not taken for the copy script
// KELHUB.CMD, which the command processor also finds without its suffix:
// the request is served by this tree's script, the other kelhub never runs.
TEST_F(EndToEnd, AnotherKelhubOnPathIsNotTakenForTheCopyScript) {
  std::string otherBin = prefix_.path("other/bin");
  std::string ran = prefix_.path("other/ran");
  WriteFile(otherBin + "/kelhub", "#!/bin/sh\necho \"$@\" >>" + ran + "\nexit 2\n", 0755);
  for (std::string& e : env_) {
    if (e.rfind("PATH=", 0) == 0) e = "PATH=" + otherBin + ":" + KEL_BIN_DIR + ":/usr/bin:/bin";
  }
  std::string doc = docs_ + "/Quarterly Reports/Summer Plan 2027.txt";
  WriteFile(doc, "Summer plan\r\n");
  ChildRun r = kelhub({"open", "--wait", prefix_.path("drive_c/apps/edit.exe"), doc});
  ASSERT_EQ(r.code, 0) << r.out << r.err << ReadWholeFile(prefix_.path("log/kelhub.log"));
  EXPECT_NE(r.out.find("written back: " + doc), std::string::npos) << r.out;
  EXPECT_EQ(ReadWholeFile(doc), "Summer plan\r\nedited as E:\\SummerP1.txt\r\n");
  EXPECT_NE(access(ran.c_str(), F_OK), 0) << ReadWholeFile(ran);
}

TEST_F(EndToEnd, AWaiterIsToldWhenTheProgramChangedNothing) {
  WriteFile(prefix_.path("drive_c/apps/look.exe"), "#!/bin/sh\nexit 0\n", 0755);
  std::string doc = docs_ + "/Read Only Plan.txt";
  WriteFile(doc, "plan\r\n");
  ChildRun r = kelhub({"open", "--wait", prefix_.path("drive_c/apps/look.exe"), doc});
  EXPECT_EQ(r.code, 10) << r.out << r.err;
  EXPECT_NE(r.out.find("unchanged: the program did not change " + doc), std::string::npos) << r.out;
  EXPECT_EQ(ReadWholeFile(doc), "plan\r\n");
}

// The same file opened twice with --force: both copies are edited (each
// editor waits until both have started), one edit is written back and the
// other waiter is told of the conflict and where that edit is kept.
TEST_F(EndToEnd, TwoWaitersOfOneFileAreToldWrittenBackAndConflict) {
  WriteFile(prefix_.path("drive_c/apps/both.exe"),
            "#!/bin/sh\n"
            "file=$(kelpath \"$1\") || exit 1\n"
            "dir=$(dirname \"$file\")\n"
            ": >\"$dir/.started-$(basename \"$file\")\"\n"
            "n=0\n"
            "while [ \"$(ls -A \"$dir\" | grep -c '^\\.started-')\" -lt 2 ]; do\n"
            "  n=$((n + 1)); [ $n -gt 600 ] && exit 1; sleep 0.05\n"
            "done\n"
            "printf 'edited as %s\\r\\n' \"$1\" >>\"$file\"\n",
            0755);
  std::string doc = docs_ + "/Joint Plan.txt";
  WriteFile(doc, "plan\r\n");
  std::vector<std::string> argv = {"kelhub", "open", "--wait", "--force", prefix_.path("drive_c/apps/both.exe"), doc};
  std::string bin = std::string(KEL_BIN_DIR) + "/kelhub";
  std::vector<ForkResult> res = RunProgramsAtOnce({{docs_, bin, argv, env_}, {docs_, bin, argv, env_}});
  ASSERT_EQ(res.size(), 2u);
  ASSERT_TRUE(res[0].exited && res[1].exited);
  const ForkResult& back = res[0].status == 0 ? res[0] : res[1];
  const ForkResult& conflict = res[0].status == 0 ? res[1] : res[0];
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_NE(back.out.find("written back: " + doc), std::string::npos) << back.out;
  EXPECT_EQ(conflict.status, 12) << conflict.out << conflict.err << ReadWholeFile(prefix_.path("log/kelhub.log"));
  std::string lead = "the program's edit is kept in '";
  std::size_t at = conflict.err.find(lead);
  ASSERT_NE(at, std::string::npos) << conflict.err;
  std::string kept = conflict.err.substr(at + lead.size());
  kept = kept.substr(0, kept.find("'\n"));
  EXPECT_EQ(kept.rfind(docs_ + "/Joint Plan (edited ", 0), 0u) << kept;
  EXPECT_NE(ReadWholeFile(kept).find("edited as E:\\"), std::string::npos) << kept;
  EXPECT_NE(ReadWholeFile(doc).find("edited as E:\\"), std::string::npos);
}

// Names the request cannot carry as they stand, or the code page cannot
// spell, are served through a stand-in on drive K:: the edit arrives in the
// real file, the outcome names it and says so, nothing is left, and kelhub
// undo takes the edit back.
TEST_F(EndToEnd, NamesNoRequestCanCarryAreServedThroughAStandIn) {
  const char* names[] = {
      "Plan \xE2\x80\x93 2027.txt",                            // en dash
      "Preis \xE2\x82\xAC.txt",                                // euro sign
      "\xCE\xA3\xCF\x87\xCE\xAD\xCE\xB4\xCE\xB9\xCE\xBF.txt",  // Greek
      "\xE6\x9D\xB1\xE4\xBA\xAC.txt",                          // CJK
      "notes \xF0\x9F\x98\x80.txt",                            // emoji
      "caf\xE9.txt",                                           // Latin-1, not UTF-8
      "two  blanks.txt",
      "tab\there.txt",
      "quote\".txt",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string path = docs_ + "/" + name;
    WriteFile(path, "x\r\n");
    ChildRun r = kelhub({"open", "--wait", prefix_.path("drive_c/apps/edit.exe"), path});
    ASSERT_EQ(r.code, 0) << r.out << r.err << ReadWholeFile(prefix_.path("log/kelhub.log"));
    std::string content = ReadWholeFile(path);
    EXPECT_EQ(content.rfind("x\r\nedited as K:\\", 0), 0u) << content;
    EXPECT_NE(r.out.find(" (the program was given it under the stand-in name K:\\"), std::string::npos) << r.out;
    // kelhub undo takes it back by the file's own path.
    ChildRun u = kelhub({"undo", path});
    EXPECT_EQ(u.code, 0) << u.out << u.err;
    EXPECT_EQ(ReadWholeFile(path), "x\r\n");
    // Nothing is left on drive K: or beside the file.
    ChildRun ls = RunChild("/bin/ls", {"ls", "-A", prefix_.path("standins"), prefix_.path("run/standins")}, {});
    EXPECT_EQ(ls.out, prefix_.path("run/standins") + ":\n\n" + prefix_.path("standins") + ":\n") << ls.out;
    // Its stand-in gone, kelhub wait still finds the outcome by the file.
    ChildRun w = kelhub({"wait", path});
    EXPECT_EQ(w.code, 0) << w.out << w.err;
    EXPECT_EQ(w.out.rfind("written back: ", 0), 0u) << w.out;
    unlink(path.c_str());
  }
  // A name that is not UTF-8 is shown with that byte as \xE9.
  std::string path = docs_ + "/caf\xE9.txt";
  WriteFile(path, "x");
  ChildRun r = kelhub({"open", "--wait", prefix_.path("drive_c/apps/edit.exe"), path});
  EXPECT_NE(r.out.find("written back: " + docs_ + "/caf\\xE9.txt"), std::string::npos) << r.out;
  EXPECT_NE(ReadWholeFile(prefix_.path("log/kelhub.log")).find("/caf\\xE9.txt"), std::string::npos);
  // A carriage return in a name is shown as \x0D: on a terminal it would
  // send the cursor back over the outcome's own words. It never reaches the
  // slot file either.
  path = docs_ + "/Report\rDmnTimeout=-99999\r.txt";
  WriteFile(path, "x");
  r = kelhub({"open", "--wait", prefix_.path("drive_c/apps/edit.exe"), path});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("written back: " + docs_ + "/Report\\x0DDmnTimeout=-99999\\x0D.txt (the program"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  EXPECT_EQ(ReadWholeFile(prefix_.path("drive_c/windows/KELHUB.INI")).find("-99999"), std::string::npos);
}

TEST_F(EndToEnd, RefusesWhatLiesOnNoDrive) {
  // Without a drive for the root (as a Wine prefix has in Z:) a host path
  // can lie on no drive.
  unlink(prefix_.path("dosdevices/z:").c_str());
  ChildRun outside = kelhub({"open", prefix_.path("drive_c/apps/edit.exe"), "/etc/hostname"});
  EXPECT_EQ(outside.code, 25);
  EXPECT_NE(outside.err.find("lies on no drive"), std::string::npos) << outside.err;
}

TEST_F(EndToEnd, HelpAndUsage) {
  ChildRun help = kelhub({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("kelhub open [--wait] [--force] [--notify] PROG FILE"), std::string::npos);
  ChildRun bad = kelhub({"frobnicate"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "kelhub: unknown command frobnicate\nRun 'kelhub --help' for the usage.\n");
}

}  // namespace
