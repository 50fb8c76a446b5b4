// Small requests to an HTTP/1.1 server on this machine, spoken here on kept connections that libcurl opens.
// For a small request on loopback, a libcurl transfer's own work (the address read again, the request built piece
// by piece, its state machine and the polls around it) costs about as much processor time as the exchange
// itself. A DirectClient writes such a request in one piece and reads the answer's framing itself
// (Content-Length, chunked, or up to the server's close); every other request it hands to an http::Client, so it
// can stand wherever a Client does.
//
// Spoken here: a request to an http:// address on a loopback host whose answer is kept whole, with its method,
// headers, body, time-outs, stop token and body limit. The path goes out as written, dot segments included.
// Handed on: every request that asks for more (the answer's headers kept, content decoding, redirects followed,
// a streamed body either way, a stall guard or rate floor, TLS, another host).
#pragma once

#include "common/http/http_client.h"

#include <memory>

namespace varnex::http {

class DirectClient {
 public:
  // `other` serves the requests not spoken here; copies share its connections as they share their own.
  explicit DirectClient(Client other = Client());
  // As Client::send. An answer read here carries no headers and no redirect_url.
  Response send(const Request& request) const;

 private:
  class Pool;
  std::shared_ptr<Pool> pool_;
  Client other_;
};

}  // namespace varnex::http
