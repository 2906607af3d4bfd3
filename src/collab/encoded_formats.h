// The catalog entries of a style sheet's cell formats, which the document's
// writers compare with its catalog on every local operation. Encoding one
// (its canonical text and that text's SHA-256) costs far more than the
// comparison, and a style sheet mostly stays as it was or grows at its end:
// the encodings are kept per authority, and only new formats are encoded,
// so that an edit costs no more in a workbook of thousands of formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"
#include "collab/cell_formats.h"
#include "crdt/crdt.h"
#include "model/styles.h"

namespace cmx::collab {

struct Authority;

// The catalog entries `styles` needs that `catalog` lacks or holds in
// another text: the default format's entry, then one per cell format in
// index order, those the catalog holds left out. A catalog whose entries
// have not changed since it was last found to hold them all is not read
// again for them.
struct MissingFormats {
  std::shared_ptr<const std::vector<EncodedCellFormat>> entries;  // every entry
  std::vector<size_t> missing;                                     // ascending indexes into entries
};
MissingFormats missing_formats(const Authority& authority, const crdt::MapRef& catalog,
                               const model::StyleSheet& styles);

}  // namespace cmx::collab
