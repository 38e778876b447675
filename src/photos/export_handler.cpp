/*
 * Answers an export request by parsing its JSON body, checking the access token, then running the
 * export and returning its task.
 */
#include "http/answers.hpp"
#include "http/extract.hpp"
#include "photos/export.hpp"
#include "photos/handlers.hpp"
#include "services/access.hpp"
#include "services/transfers.hpp"

namespace ruk {

http::Response export_selected_photos(const PhotoServerState& state, http::Request& request,
                                     const DirectoryMoveCheck& moving) {
  auto body = http::extract_json<ExportSelectedRequest>(request);
  if (!body) return std::move(body.error());
  if (auto refused = check_access_token(state, request.headers)) return std::move(*refused);
  const TransferStart transfer = begin_transfer(state, request, "/api/photos/export-selected");
  auto task = export_selected(state, *body, transfer, moving);
  // Only an export that ended early lands here; with 2 of 5 items failed, the task still goes out
  // below, as "partial_success".
  if (!task) return failure_answer(task.error());
  return http::json_answer(*task);
}

}  // namespace ruk
