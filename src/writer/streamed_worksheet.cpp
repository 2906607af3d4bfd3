// A rewritten worksheet part whose sheetData is patched into the output as a stream between its rendered halves.
#include "writer/source_rewrites.h"

namespace cmx::writer {
namespace {

// Writes one worksheet part in three steps: the rendered markup before the sheet data, the patched
// sheet data, then the markup after it. The object keeps its own copies of everything the write
// needs, and the constructor points the copied context at those members, so a later write does not
// depend on the caller's context pointers. Because the context then points into the object itself,
// it must not be copied or moved; the factory function builds it in place and hands it out by
// shared pointer.
class StreamedWorksheet final : public StreamedPart {
 public:
  StreamedWorksheet(std::string head, std::string tail, StreamedSheetData data, const SheetPatchContext& context,
                    TextLookup text_index, const WorksheetStreaming& owners)
      : head_(std::move(head)),
        tail_(std::move(tail)),
        data_(std::move(data)),
        context_(context),
        text_index_(std::move(text_index)),
        owners_(owners) {
    context_.sheet = owners_.sheet.get();
    context_.plan = owners_.plan.get();
    context_.text_index = &text_index_;
  }

  Result<void, SpreadsheetParseError> write(opc::EntrySink& sink) override {
    // A repeated write must not report the failure of an earlier one.
    failure_.reset();
    sink.write(head_);
    Result<void, SpreadsheetParseError> written = data_.write(context_, sink);
    if (!written) {
      // The head has already gone to the sink here, so a failure leaves a partial part behind,
      // without its tail.
      failure_ = written.error();
      return written;
    }
    sink.write(tail_);
    return {};
  }

  uint64_t size_hint() const override { return head_.size() + data_.size() + tail_.size(); }
  const opc::DeflateBlockMap* source_blocks() override { return data_.source_blocks(); }

 private:
  std::string head_;
  std::string tail_;
  StreamedSheetData data_;
  SheetPatchContext context_;
  TextLookup text_index_;
  WorksheetStreaming owners_;
};

}  // namespace

std::shared_ptr<StreamedPart> streamed_worksheet_part(std::string head, std::string tail, StreamedSheetData data,
                                                      const SheetPatchContext& context, TextLookup text_index,
                                                      const WorksheetStreaming& owners) {
  return std::make_shared<StreamedWorksheet>(std::move(head), std::move(tail), std::move(data), context,
                                             std::move(text_index), owners);
}

}  // namespace cmx::writer
