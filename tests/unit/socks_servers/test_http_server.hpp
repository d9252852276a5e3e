// A small HTTP/1.1 server on 127.0.0.1 for the HTTP client tests, with scripted raw answers
// and optional TLS.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace boost::asio::ssl {
class context;
}

namespace socks_test {

class TestHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  // The raw bytes to answer with (the server closes the connection after them), or nullopt
  // to keep the connection open without answering until the server stops.
  using Handler = std::function<std::optional<std::string>(const Request&)>;

  TestHttpServer(boost::asio::io_context& loop, Handler handler, boost::asio::ssl::context* tls = nullptr);
  ~TestHttpServer();

  int port() const;
  const std::vector<Request>& requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A whole answer with Content-Length.
std::string http_answer(int status, const std::string& reason, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace socks_test
