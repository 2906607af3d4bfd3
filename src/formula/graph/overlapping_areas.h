// Whether two array areas of a sheet share a cell: the file gave both the
// cell, or one array kept its area emptied on a cycle while another spilled
// there and it then spilled again over its old area. Both then write the
// cell in every run, so a run may store a cell twice and leave it as it was.
#pragma once

#include <vector>

#include "formula/graph/engine_state.h"

namespace cmx::formula {

// `anchors`: one sheet's arrays.
bool areas_overlap(const std::vector<ArrayAnchor>& anchors);

}  // namespace cmx::formula
