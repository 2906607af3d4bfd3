// Test-only driver: opens an .xlsx, renders one range of one sheet as the
// render call does (viewport checks, display list, scaling, painting) and
// writes the PNG. Prints {"ok":true,"width":W,"height":H} or
// {"ok":false,"error":"..."} and exits 0; a usage or file error exits 2.
// A success also lists the chart regions: "charts":[{"label","note",
// "placeholder","frame":[x,y,w,h],"clip":[x,y,w,h]}] in image pixels.
// With --repeat N it renders N times and prints the mean seconds per render.
// With --commands it also lists the display list's texts ("texts": text, x,
// baseline y, size in points, align 0/1/2, angle, clip, and "width", the
// text's advance in the face that paints it) and paths ("paths": fill, the
// bounds of their points and whether any segment is a curve) and filled
// rectangles ("rects": colour and [x, y, width, height]), in image pixels.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "base/number_text.h"
#include "model/address.h"
#include "chart_layout/chart_render_error.h"
#include "render/embedded_font.h"
#include "render/painter.h"
#include "render/sheet_builder.h"
#include "render/render_request.h"
#include "render/viewport.h"
#include "session/open.h"

namespace {

using namespace cmx;

// Builds a JSON string literal. A byte below 0x20 becomes a six-character escape, a quote or
// backslash gets a backslash in front, and other bytes are copied as they are, so the output is
// valid UTF-8 only if the input is.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The cast matters where char is signed: a byte of 0x80 or more would be negative there,
    // compare as below 0x20 and be escaped as a control character.
    if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[(c >> 4) & 15];
      out += kHex[c & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Goes to stdout like the success object, so a reader parses one stream in either case. The
// callers then exit with 0.
void print_failure(std::string_view message) {
  const std::string out = "{\"ok\":false,\"error\":" + quoted(message) + "}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

std::string rect_json(const render::Rect& r) {
  return "[" + format_shortest(r.x) + "," + format_shortest(r.y) + "," + format_shortest(r.width) + "," +
         format_shortest(r.height) + "]";
}

std::string regions_json(const std::vector<render::ChartRegion>& regions) {
  std::string out = "[";
  for (const render::ChartRegion& r : regions) {
    // The string starts as "[", so a length above 1 means an element is already there and a comma
    // is due. The lists below use the same test, which leaves no stray comma when a command of
    // another kind is skipped.
    if (out.size() > 1) out += ",";
    out += "{\"label\":" + quoted(r.label) + ",\"note\":" + quoted(r.note) +
           ",\"placeholder\":" + (r.placeholder ? "true" : "false") + ",\"frame\":" + rect_json(r.frame) +
           ",\"clip\":" + rect_json(r.clip) + "}";
  }
  return out + "]";
}

std::string texts_json(const std::vector<render::DrawCommand>& commands) {
  std::string out = "[";
  for (const render::DrawCommand& command : commands) {
    const auto* t = std::get_if<render::Text>(&command);
    if (t == nullptr) continue;
    if (out.size() > 1) out += ",";
    // The alignment goes out as the enum's number, so reordering TextAlign changes what readers of
    // this output see.
    out += "{\"text\":" + quoted(t->text.view()) + ",\"x\":" + format_shortest(t->x) +
           ",\"y\":" + format_shortest(t->y) + ",\"size\":" + format_shortest(t->size) +
           ",\"align\":" + format_u64(static_cast<uint8_t>(t->align)) + ",\"angle\":" + format_shortest(t->angle) +
           ",\"bold\":" + (t->bold ? "true" : "false") + ",\"color\":" + quoted(t->color.view()) +
           ",\"clip\":" + rect_json(t->clip) +
           ",\"width\":" + format_shortest(render::text_width_px(t->text.view(), t->size)) + "}";
  }
  return out + "]";
}

// Bounds are written as two corners, [x0, y0, x1, y1], unlike rect_json's corner and size. A path
// through (2,3) and (10,7) gives [2,3,10,7].
std::string paths_json(const std::vector<render::DrawCommand>& commands) {
  std::string out = "[";
  for (const render::DrawCommand& command : commands) {
    const auto* p = std::get_if<render::Path>(&command);
    if (p == nullptr || p->elements.empty()) continue;
    // The limits start inside out, so the first point sets all four. Without points they would
    // stay infinite, which JSON cannot hold; empty paths are therefore skipped above.
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    bool curved = false;
    for (const render::PathElement& e : p->elements) {
      // Close leads back to the start of its contour and adds no point, so its coordinates must
      // not widen the bounds.
      if (e.op == render::PathOp::Close) continue;
      curved = curved || e.op == render::PathOp::CubicTo || e.op == render::PathOp::QuadTo;
      x0 = std::min(x0, e.x), y0 = std::min(y0, e.y), x1 = std::max(x1, e.x), y1 = std::max(y1, e.y);
    }
    if (out.size() > 1) out += ",";
    out += "{\"fill\":" + quoted(p->fill.view()) + ",\"bounds\":[" + format_shortest(x0) + "," +
           format_shortest(y0) + "," + format_shortest(x1) + "," + format_shortest(y1) +
           "],\"curved\":" + (curved ? "true" : "false") + "}";
  }
  return out + "]";
}

std::string rects_json(const std::vector<render::DrawCommand>& commands) {
  std::string out = "[";
  for (const render::DrawCommand& command : commands) {
    const auto* r = std::get_if<render::FillRect>(&command);
    if (r == nullptr) continue;
    if (out.size() > 1) out += ",";
    // A fill without a pattern gives a bare null, not the quoted word, so a reader can tell it
    // from a pattern's name.
    out += "{\"color\":" + quoted(r->color.view()) + ",\"rect\":" + rect_json({r->x, r->y, r->width, r->height}) +
           ",\"pattern\":" + (r->pattern ? quoted(r->pattern->view()) : std::string("null")) + "}";
  }
  return out + "]";
}

std::string lines_json(const std::vector<render::DrawCommand>& commands) {
  std::string out = "[";
  for (const render::DrawCommand& command : commands) {
    const auto* l = std::get_if<render::Line>(&command);
    if (l == nullptr) continue;
    if (out.size() > 1) out += ",";
    out += "{\"color\":" + quoted(l->color.view()) + ",\"from\":[" + format_shortest(l->x1) + "," +
           format_shortest(l->y1) + "],\"to\":[" + format_shortest(l->x2) + "," + format_shortest(l->y2) +
           "],\"width\":" + format_shortest(l->width) +
           ",\"style\":" + (l->style ? quoted(l->style->view()) : std::string("null")) + "}";
  }
  return out + "]";
}

// What one render hands back to main. It owns its data, because the display list it was taken from
// ends with render_once.
struct Rendered {
  std::string png;
  std::vector<render::ChartRegion> regions;
  std::string commands;  // the texts and paths, when asked for
};

// Runs the steps in order and returns the first failure as a message. The sheet index must already
// be checked, since it indexes model.sheets directly.
Result<Rendered, std::string> render_once(session::WorkbookSession& session, uint32_t sheet,
                                             const render::RenderOptions& options, bool commands) {
  const model::WorkbookModel& model = session.model;
  auto viewport = render::render_viewport(model, sheet, options);
  if (!viewport.has_value()) return unexpected(viewport.error().message);
  // The viewport is in sheet pixels before scaling, so the list is built at its natural size and
  // enlarged as a whole afterwards.
  auto built = render::build_display_list(model, sheet, model::compute_grid_metrics(model.sheets[sheet], model.styles),
                                          *viewport, session, model.sheets[sheet].name,
                                          render::request_panes(model.sheets[sheet], options.range));
  if (!built.has_value()) return unexpected(chart_layout::chart_render_error_message(built.error()));
  render::DisplayList list = std::move(*built);
  if (options.scale != 1) list = render::scale_display_list(std::move(list), options.scale);
  // The list is not moved here: its commands and chart regions are still read below.
  auto png = render::rasterize_to_png(list);
  if (!png.has_value()) return unexpected(png.error());
  std::string listed;
  // The fragment opens with a comma because main appends it straight after the charts array;
  // without --commands it stays empty. It is taken from the scaled list, hence the image pixels.
  if (commands) listed = ",\"texts\":" + texts_json(list.commands) + ",\"paths\":" + paths_json(list.commands) +
                           ",\"rects\":" + rects_json(list.commands) + ",\"lines\":" + lines_json(list.commands);
  return Rendered{std::move(*png), std::move(list.chart_regions), std::move(listed)};
}

}  // namespace

int main(int argc, char** argv) {
  // The count is tested first, so argv[6] is read only when it exists. The counts also keep
  // --commands (7) and --repeat N (8) apart.
  const bool commands = argc == 7 && std::string_view(argv[6]) == "--commands";
  if (argc != 6 && argc != 8 && !commands) {
    std::fputs("usage: render_png FILE.xlsx SHEET RANGE|- SCALE OUT.png [--repeat N | --commands]\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fputs("cannot open the file\n", stderr);
    return 2;
  }
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto opened = session::bootstrap_session(bytes, /*keep_cached=*/true, std::nullopt);
  // The comma operator prints the failure and then yields 0 as the exit code, as the other
  // refusals below do.
  if (!opened.has_value()) return print_failure("unreadable workbook"), 0;
  // A reference into what opened holds, so opened must outlive each use of session and model.
  session::WorkbookSession& session = **opened;
  const model::WorkbookModel& model = session.model;
  const uint32_t sheet = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  // Sheets count from 0, so an index equal to the size is already out. This must come before
  // is_chart_sheet and render_once use the index.
  if (sheet >= model.sheets.size()) return print_failure("no such sheet"), 0;
  render::RenderOptions options;
  options.chart_sheet = render::is_chart_sheet(session, sheet);
  // With "-" the range stays unset and render_viewport chooses the area itself.
  if (std::string_view(argv[3]) != "-") {
    auto range = model::parse_range(argv[3]);
    if (!range.has_value()) return print_failure("bad range"), 0;
    options.range = *range;
  }
  auto scale = parse_float(argv[4]);
  // This catches text that is no number. A zero or negative scale parses and is refused later by
  // render_viewport, with its own message.
  if (!scale) return print_failure("bad scale"), 0;
  options.scale = static_cast<float>(scale->value);
  const int repeat = argc == 8 ? std::atoi(argv[7]) : 1;

  const auto started = std::chrono::steady_clock::now();
  Result<Rendered, std::string> png = render_once(session, sheet, options, commands);
  // The render above counts as the first, so the loop starts at 1, and a failure ends it early. It
  // cannot overwrite a command listing, because --commands leaves repeat at 1.
  for (int i = 1; i < repeat && png.has_value(); ++i) png = render_once(session, sheet, options, false);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (!png.has_value()) return print_failure(png.error()), 0;
  std::ofstream out(argv[5], std::ios::binary);
  out.write(png->png.data(), static_cast<std::streamsize>(png->png.size()));
  // One check also covers a file that could not be opened, since the stream keeps its failed state
  // through the write.
  if (!out) {
    std::fputs("cannot write the image\n", stderr);
    return 2;
  }
  std::string text = "{\"ok\":true,\"bytes\":" + format_u64(png->png.size());
  // The mean covers rendering alone, not opening the workbook: 3 renders in 0.6 seconds give 0.2.
  // A count below 2 still renders once and prints no seconds.
  if (repeat > 1) text += ",\"seconds\":" + format_shortest(took.count() / repeat);
  text += ",\"charts\":" + regions_json(png->regions) + png->commands + "}\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
