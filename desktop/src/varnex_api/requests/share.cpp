/*
 * Carries a local file share through its steps: start returns presigned part URLs, upload_part
 * sends each part to the store, refresh fetches new URLs, and complete lists the etags; abort acts
 * on the whole share. The calls to the service run through post_share_json, which turns transport
 * failures and refusals into labelled texts, and a strict JSON reader then checks the answer. Part
 * uploads bypass that path: they use the caller's client and the presigned URL, with no bearer
 * token. Each etag must travel unchanged from upload_part to complete.
 */
#include "desktop/src/varnex_api/requests/share.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/json/strict_json.h"
#include "common/log/log.h"

namespace varnex::desktop::varnex_api::requests {

namespace {

// Built on first use and then shared. All four fields are required, so a part lacking one fails
// the whole answer.
const json::RecordReader<PresignedPart>& part_reader() {
  static const auto r = json::record<PresignedPart>(
      "PresignedPart", json::required("part_number", &PresignedPart::part_number),
      json::required("url", &PresignedPart::url), json::required("size", &PresignedPart::size),
      json::required("checksum_sha256", &PresignedPart::checksum_sha256));
  return r;
}

// Reads an array by applying part_reader to each element; the start and refresh answers use it
// alike, so their parts have the same shape.
json::ReadFn<std::vector<PresignedPart>> parts_reader() {
  return [](const json::Json& v) { return json::read_sequence<PresignedPart>(v, part_reader()); };
}

const json::RecordReader<StartFileUploadResponse>& start_reader() {
  static const auto r = json::record<StartFileUploadResponse>(
      "StartFileUploadResponse", json::required("upload_id", &StartFileUploadResponse::upload_id),
      json::required("s3_key", &StartFileUploadResponse::s3_key),
      json::required("parts", &StartFileUploadResponse::parts, parts_reader()));
  return r;
}

const json::RecordReader<RefreshPartUrlsResponse>& refresh_reader() {
  static const auto r = json::record<RefreshPartUrlsResponse>(
      "RefreshPartUrlsResponse", json::required("parts", &RefreshPartUrlsResponse::parts, parts_reader()));
  return r;
}

std::string share_api_url(const ServiceEndpoint& endpoint, const std::string& path) {
  return service_url(endpoint.base_url, "/api/v1/share" + path);
}

// Share "sh/1", file "f?1" and "start" give /local/sh%2F1/files/f%3F1/start. The action is
// inserted without encoding and must therefore be a fixed word, never outside input.
std::string file_path(const std::string& share_id, const std::string& file_id, std::string_view action) {
  return fmt::format("/local/{}/files/{}/{}", path_segment(share_id), path_segment(file_id), action);
}

// The common steps of the four requests; answers the body text of a 2xx answer.
Result<std::string> post_share_json(const ServiceEndpoint& endpoint, const std::string& label,
                                    const std::string& path, const std::string& token, std::string body) {
  auto sent = send_service_json(endpoint, label, "POST", share_api_url(endpoint, path), token, std::move(body));
  // Only a refused token ends here; transport failures arrive as an outcome of the answer.
  if (!sent) return err(sent.error());
  const auto& answer = *sent;
  using Outcome = ServiceAnswer::Outcome;
  // The outcome is looked at before the status, because without an answer the status is 0 and
  // would be reported as a refusal.
  if (answer.outcome == Outcome::NoAnswer) return err(fmt::format("{} request failed: {}", label, answer.error_text));
  if (answer.outcome == Outcome::BodyUnreadable)
    return err(fmt::format("{} read body failed: {}", label, answer.error_text));
  // Anything outside 200 to 299 is a refusal, redirects included. The answer's body goes into both
  // the log line and the error text.
  if (answer.status < 200 || answer.status > 299) {
    VLOG_ERROR(kShareLogTarget, "[share-api] {} returned {}: {}", label, status_text(answer.status), answer.body);
    return err(fmt::format("{} returned status {}: {}", label, status_text(answer.status), answer.body));
  }
  return answer.body;
}

// Works in two stages, first the JSON syntax and then the record's fields. Both failures use the
// same wording and quote the body, so the text shows what the service really sent.
template <typename T>
Result<T> read_answer(const std::string& label, const std::string& body, const json::RecordReader<T>& reader) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return err(fmt::format("{} response parse failed: {} (body: {})", label, parsed.error(), body));
  auto record = reader.read(*parsed);
  if (!record) return err(fmt::format("{} response parse failed: {} (body: {})", label, record.error(), body));
  return record;
}

// For answers whose content does not matter: {} and true both pass, but an empty body fails, even
// with a 204.
Status read_any_json(const std::string& label, const std::string& body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return err(fmt::format("{} response parse failed: {} (body: {})", label, parsed.error(), body));
  return {};
}

}  // namespace

// The two lists run side by side: entry i of each describes the same part, so callers must pass
// them in the same order and with equal length.
std::string start_file_upload_request_json(const StartFileUploadRequest& request) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["part_checksums"] = request.part_checksums;
  j["part_sizes"] = request.part_sizes;
  return json_body(j);
}

std::string refresh_part_urls_request_json(const RefreshPartUrlsRequest& request) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["part_numbers"] = request.part_numbers;
  return json_body(j);
}

std::string complete_file_upload_request_json(const CompleteFileUploadRequest& request) {
  // Made as an array from the start, so that a request without parts gives {"parts":[]} and not
  // null.
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (const auto& p : request.parts) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["part_number"] = p.part_number;
    e["etag"] = p.etag;
    parts.push_back(std::move(e));
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["parts"] = std::move(parts);
  return json_body(j);
}

// Reads a text already at hand, so its errors carry the plain reason, without the request label or
// the body.
Result<StartFileUploadResponse> read_start_file_upload_response(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return err(parsed.error());
  return start_reader().read(*parsed);
}

Result<RefreshPartUrlsResponse> read_refresh_part_urls_response(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return err(parsed.error());
  return refresh_reader().read(*parsed);
}

// The label names this request in the telemetry event, the log and each error text, so changing it
// changes all three.
Result<StartFileUploadResponse> start_file_upload(const std::string& token, const std::string& share_id,
                                                  const std::string& file_id, const StartFileUploadRequest& request,
                                                  const ServiceEndpoint& endpoint) {
  const std::string label = "share_local_start_file";
  auto body = post_share_json(endpoint, label, file_path(share_id, file_id, "start"), token,
                              start_file_upload_request_json(request));
  if (!body) return err(body.error());
  return read_answer(label, *body, start_reader());
}

// A refreshed part has the same fields as one from start and can be given to upload_part in its
// place.
Result<RefreshPartUrlsResponse> refresh_part_urls(const std::string& token, const std::string& share_id,
                                                  const std::string& file_id, const RefreshPartUrlsRequest& request,
                                                  const ServiceEndpoint& endpoint) {
  const std::string label = "share_local_refresh_urls";
  auto body = post_share_json(endpoint, label, file_path(share_id, file_id, "refresh-urls"), token,
                              refresh_part_urls_request_json(request));
  if (!body) return err(body.error());
  return read_answer(label, *body, refresh_reader());
}

// The request must list the etags as upload_part returned them. Success means a 2xx whose body is
// some JSON value; what it says is not looked at.
Status complete_file_upload(const std::string& token, const std::string& share_id, const std::string& file_id,
                            const CompleteFileUploadRequest& request, const ServiceEndpoint& endpoint) {
  const std::string label = "share_local_complete_file";
  auto body = post_share_json(endpoint, label, file_path(share_id, file_id, "complete"), token,
                              complete_file_upload_request_json(request));
  if (!body) return err(body.error());
  return read_any_json(label, *body);
}

// Takes no file id, as the route names the share alone, and sends an empty JSON object as its
// body.
Status abort_share_upload(const std::string& token, const std::string& share_id, const ServiceEndpoint& endpoint) {
  const std::string label = "share_local_abort";
  auto body = post_share_json(endpoint, label, fmt::format("/local/{}/abort", path_segment(share_id)), token, "{}");
  if (!body) return err(body.error());
  return read_any_json(label, *body);
}

std::optional<std::string> etag_from_header(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    // Lets through the tab and 0x20 to 0x7e. The cast makes a byte such as 0xE9 count as 233 even
    // where char is signed.
    if (c != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
  }
  // The store compares the listed etags with the ones it handed out byte for byte: quotes and a weak "W/" stay.
  return std::string(value);
}

// For a part held in memory: wraps the bytes in a body source and passes them to the overload
// below, which does the sending.
Result<std::string> upload_part(const http::Client& client, const PresignedPart& part, std::string bytes,
                                const PartUploadLimits& limits) {
  if (bytes.size() != part.size)
    return err(fmt::format("part {} has {} bytes, not the {} announced", part.part_number, bytes.size(), part.size));
  // The reader function shares ownership of the bytes, so they stay alive as long as it or a copy
  // of it exists.
  auto held = std::make_shared<const std::string>(std::move(bytes));
  http::BodySource body;
  body.size = held->size();
  body.read = [held](std::uint64_t offset, char* buffer, std::size_t capacity) -> Result<std::size_t> {
    // The last read is cut short: with 10 bytes, offset 8 and capacity 4 it gives 2, and at offset
    // 10 it gives 0. An offset beyond the size is not allowed, as the subtraction would wrap
    // around.
    const std::size_t n = std::min<std::size_t>(capacity, held->size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, held->data() + offset, n);
    return n;
  };
  return upload_part(client, part, std::move(body), limits);
}

Result<std::string> upload_part(const http::Client& client, const PresignedPart& part, http::BodySource body,
                                const PartUploadLimits& limits) {
  // URL and checksum come from the service's answer and end up in the request line and a header,
  // so both are checked before anything is built.
  if (!header_value_safe(part.checksum_sha256) || !header_value_safe(part.url))
    return err(fmt::format("part {} refused: its URL or checksum holds a line break or NUL", part.part_number));
  // Content-Length is taken from the announced size, so a source of another length would
  // contradict its own header.
  if (body.size != part.size)
    return err(fmt::format("part {} has {} bytes, not the {} announced", part.part_number, body.size, part.size));
  http::Request request;
  request.method = "PUT";
  request.url = part.url;
  // No Content-Type: the signature of a presigned URL covers the headers it was made for.
  request.headers = {{"Content-Length", std::to_string(part.size)},
                     {"x-amz-sdk-checksum-algorithm", "SHA256"},
                     {"x-amz-checksum-sha256", part.checksum_sha256},
                     {"Content-Type", ""}};
  request.body_source = std::move(body);
  request.timeout = limits.timeout;
  request.stall_limit = limits.stall_limit;
  request.stop = limits.stop;
  auto response = client.send(request);
  // Status 0 means that no answer came. With a status present, the code below decides, even if
  // reading the body failed.
  if (response.status == 0 && !response.ok())
    return err(fmt::format("part {} request failed: {}", part.part_number, response.error_text));
  // The ETag is in the headers, so a 2xx counts even when its body could not be read. A missing or
  // malformed ETag fails the part, because complete could not list it.
  if (response.status >= 200 && response.status <= 299) {
    auto header = response.header("etag");
    std::optional<std::string> etag = header ? etag_from_header(*header) : std::nullopt;
    if (!etag) return err("S3 response had no ETag");
    return *etag;
  }
  // The status stands in the text so that a caller can recognise a 403 and ask for fresh URLs. If
  // the body could not be read, the text ends after the colon.
  return err(fmt::format("part {} failed with {}: {}", part.part_number, status_text(response.status),
                         response.ok() ? response.body : std::string()));
}

}  // namespace varnex::desktop::varnex_api::requests
