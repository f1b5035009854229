// TWebFiles: the browser port's static files, the web client installed into
// "Web/" beside the program. Only plain files under that folder are served:
// no listing, nothing outside it (no "..", no hidden names, no symbolic link
// leading out), GET and HEAD only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

struct THttpRequest;

class TWebFiles {
 public:
  // root: the folder served (made absolute by the caller).
  explicit TWebFiles(std::string root);

  // The whole response (status line, headers and, but for HEAD, the body)
  // to a request for a file. keep_alive decides the Connection header.
  std::string Answer(const THttpRequest& request, bool keep_alive) const;

  // The file a request target names, as a path under the root, or empty
  // when the target is refused (outside the root, hidden, malformed). "/"
  // names index.html. Exposed for the tests of traversal.
  std::string PathFor(std::string_view target) const;

  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

// A complete response with a short text body (errors and refusals).
std::string WebTextResponse(int status, std::string_view body, bool keep_alive, std::string_view extra_headers = {});

// The headers every response of the port carries: the page may load only
// from this port, and no type is guessed from the bytes.
extern const char kWebSecurityHeaders[];

}  // namespace korvel
