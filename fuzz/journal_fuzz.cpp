// Fuzz target for the journal's readers: whatever a copy record, a request
// note or a write-back note holds (a torn file, a foreign one, any bytes), it
// is read without a crash or an overrun; a record that reads is written
// again and reads back the same, field for field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_prefix.h"
#include "journal/journal.h"
#include "platform/host/smallfile.h"

namespace {

bool SameRecord(const CopyRecord& a, const CopyRecord& b) {
  return a.ticket == b.ticket.view() && a.state == b.state && a.longHost == b.longHost.view() &&
         a.tmp == b.tmp.view() && a.owner.pid == b.owner.pid && a.owner.start == b.owner.start && a.size == b.size &&
         a.sum == b.sum && a.longStamp == b.longStamp && a.copyStamp == b.copyStamp && a.quick == b.quick;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzWindowsDir();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  HostPath rec, again, note, wb;
  if (!RunName("copies", "E:\\FUZZ1.TXT", ".rec", rec) || !RunName("copies", "E:\\FUZZ2.TXT", ".rec", again) ||
      !RunName("requests", "App1", "", note) || !RunName("copies", "E:\\FUZZ1.TXT", ".wb", wb))
    std::abort();
  for (const HostPath* p : {&rec, &note, &wb}) {
    if (!WriteSmallFile(p->c_str(), text, Durability::Volatile)) std::abort();
  }

  CopyRecord r;
  if (ReadRecord(rec.c_str(), &r)) {
    // Written again (when it fits: a bare '%' read as itself is written
    // escaped, in three bytes), it reads back the same.
    CopyRecord back;
    if (WriteRecord(again.c_str(), r) && (!ReadRecord(again.c_str(), &back) || !SameRecord(r, back))) std::abort();
  }
  StagedRequest staged;
  ReadStaged(1, &staged);
  Ticket ticket;
  Text<512> why;
  ReadWriteBack("E:\\FUZZ1.TXT", ticket, why);
  std::string_view value;
  KeyValue(text, "ticket", &value);
  return 0;
}
