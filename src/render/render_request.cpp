// render_png: a session's render request checked against the caps, then built, scaled, painted and encoded.
#include "render/render_request.h"

#include <cmath>

#include "opc/relationships.h"
#include "render/painter.h"
#include "render/png_encoder.h"
#include "render/sheet_builder.h"
#include "render/viewport.h"
#include "session/row_writes.h"

namespace cmx::render {

namespace {

using session::EngineError;
using session::EngineErrorKind;

// Turns one render request into PNG bytes, or into the session's error for the step that failed.
// Scale and sheet index are checked first, then the measured grid gives the metrics from which the
// viewport is chosen and checked against the caps. The display list is built in unscaled units,
// scaled, rasterised and encoded, and each step runs once the one before it has succeeded.
// Viewport failures are translated into engine errors here; builder, raster and encoder failures
// carry their message along.
EngineError engine_error_of(const RenderRequestFailure& failure, float scale) {
  switch (failure.error) {
    case RenderRequestError::BadScale: {
      EngineError error = EngineError::invalid_scale(scale);
      error.text = failure.message;
      return error;
    }
    case RenderRequestError::InvertedRange:
      return EngineError::invalid_operation(failure.message);
    case RenderRequestError::CellOutOfRange:
      return EngineError::cell_out_of_range(failure.cell);
    case RenderRequestError::BadViewport:
    case RenderRequestError::ViewportOutsideGrid:
      return EngineError::of(EngineErrorKind::InvalidViewport);
    case RenderRequestError::TooLarge:
      return EngineError::render_size(EngineErrorKind::RenderTooLarge, failure.size, failure.limit);
    case RenderRequestError::AreaTooLarge:
      return EngineError::render_size(EngineErrorKind::RenderAreaTooLarge, failure.size, failure.limit);
    case RenderRequestError::TooManyCells:
      return EngineError::with_numbers(EngineErrorKind::DisplayTooLarge, failure.cells, failure.limit);
  }
  return EngineError::of(EngineErrorKind::InvalidViewport);
}

}  // namespace

bool is_chart_sheet(const session::WorkbookSession& session, uint32_t sheet) {
  // A session without a source package, or a position past the package's sheets, answers false
  // before anything is indexed.
  if (!session.source_package || sheet >= session.source_package->sheets.size()) return false;
  const std::optional<std::string>& type = session.source_package->sheets[sheet].rel_type;
  return type && opc::last_type_segment(*type) == "chartsheet";
}

Result<RenderedPng, session::EngineError> render_png(session::WorkbookSession& session, const RenderRequest& request) {
  // Positive subnormals pass; zero, negatives, NaN and infinities do not.
  if (!(std::isfinite(request.scale) && request.scale > 0)) {
    return unexpected(EngineError::invalid_scale(request.scale));
  }
  const model::WorkbookModel& model = session.model;
  if (request.sheet >= model.sheets.size()) return unexpected(EngineError::sheet_out_of_range(request.sheet));
  RenderOptions options;
  options.scale = request.scale;
  options.range = request.range;
  if (request.max_width) options.max_width = static_cast<float>(*request.max_width);
  if (request.max_height) options.max_height = static_cast<float>(*request.max_height);
  options.chart_sheet = is_chart_sheet(session, request.sheet);
  // metrics below is a reference into this grid, so the shared pointer has to stay in scope until
  // the display list is built.
  const std::shared_ptr<const model::MeasuredGrid> grid = session::measured_sheet_grid(session, request.sheet);
  const model::GridMetrics& metrics = grid->metrics();
  auto viewport = render_viewport(model, request.sheet, metrics, options);
  if (!viewport) return unexpected(engine_error_of(viewport.error(), request.scale));

  // The builder keeps a view of this name, so the string must outlive the build call.
  const std::string sheet_name = model.sheets[request.sheet].name;
  auto built = build_display_list(model, request.sheet, metrics, *viewport, session, sheet_name,
                                  request_panes(model.sheets[request.sheet], request.range));
  if (!built) {
    return unexpected(EngineError::with_text(EngineErrorKind::DisplayList,
                                             chart_layout::chart_render_error_message(built.error())));
  }
  DisplayList list = std::move(*built);
  // Scaling comes after the build, so layout and text fitting do not depend on the requested
  // scale. A scale of exactly 1 keeps the list as built.
  if (request.scale != 1.0f) list = scale_display_list(std::move(list), request.scale);
  auto image = rasterize(list);
  if (!image) return unexpected(EngineError::with_text(EngineErrorKind::Raster, image.error()));
  auto png = encode_png(image->pixels, image->width, image->height);
  if (!png) return unexpected(EngineError::with_text(EngineErrorKind::Raster, png.error()));
  // The size reported is that of the painted image, not one worked out again from the viewport and
  // scale.
  return RenderedPng{std::move(*png), image->width, image->height};
}

}  // namespace cmx::render
