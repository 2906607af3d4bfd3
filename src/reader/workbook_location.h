// Where a package keeps its workbook part. Most packages use
// "xl/workbook.xml", but the package's own officeDocument relationship is
// what names it, and some valid packages put it elsewhere (at the root, for
// one). The workbook's relationships, its default part names and the
// targets of its relationships all follow its folder.
#pragma once

#include <string>
#include <string_view>

#include "opc/package_archive.h"

namespace cmx::reader {

struct WorkbookLocation {
  std::string part = "xl/workbook.xml";
  std::string folder = "xl";  // empty for a workbook at the root
  std::string rels = "xl/_rels/workbook.xml.rels";

  // A name inside the folder: "xl/styles.xml" for "styles.xml".
  std::string in_folder(std::string_view name) const;
  // A relationship target of the workbook as a part name, without a leading "/".
  std::string resolve(std::string_view target) const;
};

// The first internal officeDocument relationship of "_rels/.rels" (in Id
// order) whose target names a part of the package; otherwise, or when that
// part cannot be read, "xl/workbook.xml". Never fails: a package whose
// workbook part is missing is refused where the part is read.
WorkbookLocation locate_workbook(const opc::PartIndex& parts);

}  // namespace cmx::reader
