// The share upload records and requests: starting a file upload, fresh part URLs, completing a file, aborting a
// share, and the upload of one part straight to a presigned storage URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/http_client.h"
#include "common/result.h"
#include "desktop/src/varnex_api/requests/service_request.h"

namespace varnex::desktop::varnex_api::requests {

inline constexpr std::string_view kShareLogTarget = "varnex_desktop_lib::varnex_api::share";

struct StartFileUploadRequest {
  std::vector<std::string> part_checksums;
  std::vector<std::uint64_t> part_sizes;
};

struct PresignedPart {
  std::uint32_t part_number = 0;
  std::string url;
  std::uint64_t size = 0;
  std::string checksum_sha256;
};

struct StartFileUploadResponse {
  std::string upload_id;
  std::string s3_key;
  std::vector<PresignedPart> parts;
};

struct RefreshPartUrlsRequest {
  std::vector<std::uint32_t> part_numbers;
};

struct RefreshPartUrlsResponse {
  std::vector<PresignedPart> parts;
};

struct CompletedPart {
  std::uint32_t part_number = 0;
  std::string etag;
};

struct CompleteFileUploadRequest {
  std::vector<CompletedPart> parts;
};

// Compact JSON, keys in table order.
std::string start_file_upload_request_json(const StartFileUploadRequest& request);
std::string refresh_part_urls_request_json(const RefreshPartUrlsRequest& request);
std::string complete_file_upload_request_json(const CompleteFileUploadRequest& request);

// Strict readers: any key order, unknown keys skipped, every listed key required with its exact type.
Result<StartFileUploadResponse> read_start_file_upload_response(std::string_view text);
Result<RefreshPartUrlsResponse> read_refresh_part_urls_response(std::string_view text);

// The four requests (POST, Bearer token); share and file ids each go into the path as one segment.
Result<StartFileUploadResponse> start_file_upload(const std::string& token, const std::string& share_id,
                                                  const std::string& file_id, const StartFileUploadRequest& request,
                                                  const ServiceEndpoint& endpoint = ServiceEndpoint::process());
Result<RefreshPartUrlsResponse> refresh_part_urls(const std::string& token, const std::string& share_id,
                                                  const std::string& file_id, const RefreshPartUrlsRequest& request,
                                                  const ServiceEndpoint& endpoint = ServiceEndpoint::process());
Status complete_file_upload(const std::string& token, const std::string& share_id, const std::string& file_id,
                            const CompleteFileUploadRequest& request,
                            const ServiceEndpoint& endpoint = ServiceEndpoint::process());
Status abort_share_upload(const std::string& token, const std::string& share_id,
                          const ServiceEndpoint& endpoint = ServiceEndpoint::process());

// The etag for `CompletedPart` from an ETag header value: the value exactly as the store sent it, quotes included.
// Absent when the value holds anything but visible ASCII and tabs.
std::optional<std::string> etag_from_header(std::string_view value);

// PUT of one part's bytes (exactly part.size of them) to the presigned URL, on the upload's shared client, with
// Content-Length and the SHA-256 checksum headers; answers the part's etag. The bytes are read from `body` while
// they are sent, so a part of any size never sits in memory whole. `timeout` bounds the whole PUT, and a
// transfer that stalls for `stall_limit` ends early.
struct PartUploadLimits {
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds stall_limit{std::chrono::seconds(30)};
  std::stop_token stop;  // ends the PUT in flight when requested
};
Result<std::string> upload_part(const http::Client& client, const PresignedPart& part, http::BodySource body,
                                const PartUploadLimits& limits = {});
// The same for bytes already in memory.
Result<std::string> upload_part(const http::Client& client, const PresignedPart& part, std::string bytes,
                                const PartUploadLimits& limits = {});

}  // namespace varnex::desktop::varnex_api::requests
