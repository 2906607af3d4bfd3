// Whether a write leaves a cell looking as it did: the same content and a style resolving to the same format.
#include "session/looks_as_stored.h"

#include "model/style_equality.h"
#include "model/styles.h"

namespace cmx::session {

bool same_content(const model::SheetCell& typed, const model::SheetCell& stored) {
  if (typed.formula && stored.formula) return *typed.formula == *stored.formula && typed.style == stored.style;
  return typed == stored;
}

bool LooksAsStored::operator()(model::SheetCell& patched, const model::SheetCell& stored) {
  if (same_content(patched, stored)) return true;
  if (patched.style == stored.style) return false;
  const std::optional<uint32_t> style = std::exchange(patched.style, stored.style);
  const bool contents_kept = same_content(patched, stored);
  patched.style = style;
  if (!contents_kept) return false;
  const auto [at, fresh] = looks_.try_emplace(std::pair(index_key(style), index_key(stored.style)), false);
  if (fresh) {
    at->second = model::cell_format_eq(model::resolve_cell_format(patched_styles_, style),
                                       model::resolve_cell_format(stored_styles_, stored.style));
  }
  return at->second;
}

}  // namespace cmx::session
