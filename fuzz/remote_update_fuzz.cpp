// Fuzzes collaborative replicas with peers' updates. The input is a small
// program: two peers write, overwrite and clear cells, and their updates (or
// raw or corrupted bytes) reach two replicas of the same workbook in any
// order and any number of times: one replica takes updates on its planned
// road, the other always through the trial. Both must answer alike (the
// same refusal, the same report), hold the same state, values and queue, and
// a refused update changes neither. Every input is also handed to diff as a
// peer's state vector.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "collab/local_operations.h"
#include "crdt/crdt.h"
#include "session/collab_state.h"
#include "session/model_copies.h"
#include "session/open.h"
#include "session/remote_updates.h"
#include "session/validation.h"
#include "writer/new_package.h"

using namespace cmx;

namespace {

// Zipped once, on the first call, and shared by every later input, so the returned reference stays
// valid between runs. B1 reads A1 and C1 reads A1:A4, so peers' writes to column A also reach
// calculated cells.
const std::string& package() {
  static const std::string zipped = [] {
    const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel = "http://schemas.openxmlformats.org/package/2006/relationships";
    const std::string office = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    std::vector<opc::PackagePart> parts = {
        {"[Content_Types].xml",
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/xl/workbook.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/></Types>"},
        {"_rels/.rels", "<Relationships xmlns=\"" + rel + "\"><Relationship Id=\"rId1\" Type=\"" + office +
                            "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml", "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + office +
                                "\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels", "<Relationships xmlns=\"" + rel + "\"><Relationship Id=\"rId1\" Type=\"" +
                                           office + "/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
        {"xl/worksheets/sheet1.xml",
         "<worksheet xmlns=\"" + main +
             "\"><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f>A1*2</f><v>2</v></c>"
             "<c r=\"C1\"><f>SUM(A1:A4)</f><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><v>3</v></c></row>"
             "</sheetData></worksheet>"},
    };
    return writer::write_package_zip(parts).value();
  }();
  return zipped;
}

// Every session starts from the same package bytes and differs only in its client id. The package
// is fixed, so a failure to open it can't be blamed on the input and aborts.
std::unique_ptr<session::WorkbookSession> open(uint64_t client) {
  auto opened = session::bootstrap_session(package(), true, client);
  if (!opened) std::abort();
  return std::move(opened).value();
}

// A cursor over the fuzz input that never runs past its end: next() then gives 0 and take() a
// shorter span. It borrows the bytes, so the input must outlive it.
class Program {
 public:
  explicit Program(std::span<const uint8_t> input) : in_(input) {}
  bool done() const { return at_ >= in_.size(); }
  uint8_t next() { return done() ? 0 : in_[at_++]; }
  std::span<const uint8_t> take(size_t n) {
    // Clamped to what is left: with 3 bytes remaining, take(200) returns those 3 and done()
    // becomes true. The subtraction can't wrap, since at_ never exceeds the input's size.
    n = std::min(n, in_.size() - at_);
    auto out = in_.subspan(at_, n);
    at_ += n;
    return out;
  }

 private:
  std::span<const uint8_t> in_;
  size_t at_ = 0;
};

// What a caller can see of a replica.
struct Seen {
  std::vector<uint8_t> state;
  std::vector<uint8_t> vector;
  std::string version;
};

Seen seen(const session::WorkbookSession& s) {
  return Seen{session::state_as_update(s).value(), session::state_vector(s).value(), session::version(s)};
}

// Hands one update to both replicas and compares the outcomes with each other and, after a
// refusal, with the snapshots taken before. It relies on the replicas being equal on entry, which
// the checks at its end establish for the next call.
void deliver(session::WorkbookSession& planned, session::WorkbookSession& trial, std::span<const uint8_t> update) {
  const Seen before_planned = seen(planned);
  const Seen before_trial = seen(trial);
  auto a = session::apply_update(planned, update, std::nullopt, session::RemoteRoad::kPlanned);
  auto b = session::apply_update(trial, update, std::nullopt, session::RemoteRoad::kTrialOnly);
  if (a.has_value() != b.has_value()) std::abort();
  if (!a) {
    if (!(a.error() == b.error())) std::abort();
    const Seen after = seen(planned);
    // A refusal must leave the encoded state and the version as they were. Each replica is held to
    // its own snapshot here; the comparison between the two follows below.
    if (after.state != before_planned.state || after.version != before_planned.version) std::abort();
    const Seen after_trial = seen(trial);
    if (after_trial.state != before_trial.state || after_trial.version != before_trial.version) std::abort();
  } else if (a->applied != b->applied || a->changed != b->changed || a->cycles != b->cycles ||
             a->limited != b->limited) {
    std::abort();
  }
  // Taken again whether the update was accepted or refused, so the replicas must match after
  // either outcome. Versions are left out of this comparison, and the pending queues are compared
  // by length.
  const Seen x = seen(planned);
  const Seen y = seen(trial);
  if (x.state != y.state || x.vector != y.vector) std::abort();
  if (!session::workbook_model_eq(planned.model, trial.model)) std::abort();
  if (planned.pending_updates.size() != trial.pending_updates.size()) std::abort();
  if (!session::validate_workbook_for_sharing(planned.model)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  // Both replicas get the same client id, distinct from the peers' 5 and 6, so that the road taken
  // is the only difference between them.
  auto planned = open(77);
  auto trial = open(77);
  (void)session::diff(*planned, input);

  // The peers only ever apply their own local operations and never receive each other's updates,
  // so their writes to the same cell are concurrent.
  std::unique_ptr<session::WorkbookSession> peers[2] = {open(5), open(6)};
  // Updates are never removed from here, so a later step can deliver one twice, ahead of an
  // earlier one, or not at all.
  std::vector<std::vector<uint8_t>> sent;
  Program program(input);
  for (int step = 0; step < 64 && !program.done(); ++step) {
    const uint8_t op = program.next();
    // The low two bits choose the action and, for a write, the top bit chooses the peer: 4 is a
    // write by the first peer, 132 one by the second.
    switch (op % 4) {
      case 0: {  // a peer writes or clears a cell
        session::WorkbookSession& peer = *peers[op >> 7];
        const uint8_t where = program.next();
        const uint8_t what = program.next();
        model::SheetCell cell;
        // A remainder of 0 leaves the cell empty, which clears it. For example, 4 writes the
        // number 4, and 5 writes the formula A1+5.
        if (what % 3 == 1) cell.value = model::CellValue::number(what);
        if (what % 3 == 2) cell = model::SheetCell{{}, SharedString("A1+" + std::to_string(what)), std::nullopt};
        // Targets stay within six rows and three columns, so writes often collide and meet the
        // package's formulas. A byte of 10 gives row 4 and column 1, which is B5; a byte of 0
        // gives A1, where a formula A1+n refers to itself.
        const ops::SetCell set{cell, model::CellAddress{0, model::CellRef{where % 6u, (where >> 3) % 3u}}};
        auto written =
            collab::apply_local_operation(peer.authority, {set}, collab::LocalOrigin::kUser, peer.model.styles);
        // The operation may fail, or succeed without yielding an update; only an actual update is
        // kept.
        if (written && *written) sent.push_back(**written);
        break;
      }
      case 1:  // one of the updates reaches the replicas
        // The emptiness test also guards the modulo, and with nothing sent yet no index byte is
        // consumed.
        if (!sent.empty()) deliver(*planned, *trial, sent[program.next() % sent.size()]);
        break;
      case 2: {  // a corrupted one
        if (sent.empty()) break;
        // A copy, so the intact update stays in the list for later steps.
        std::vector<uint8_t> bytes = sent[program.next() % sent.size()];
        const uint8_t at = program.next();
        // The position wraps to the update's length: 200 in a 64-byte update changes byte 8. A
        // mask of 0 leaves the update as it was.
        if (!bytes.empty()) bytes[at % bytes.size()] ^= program.next();
        deliver(*planned, *trial, bytes);
        break;
      }
      default: {  // raw bytes
        // One byte gives the length, so at most 255 raw bytes are delivered, and fewer when the
        // input runs out. A length of 0 delivers an empty update.
        const size_t length = program.next();
        const auto raw = program.take(length);
        deliver(*planned, *trial, std::vector<uint8_t>(raw.begin(), raw.end()));
      }
    }
  }
  return 0;
}
