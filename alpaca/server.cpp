/*
 * Runs the HTTP server and the UDP discovery responder on one io_context driven by four threads.
 * Accept starts a Session for each connection; the session reads a request, checks its Host,
 * passes it to Server::Handle, writes the reply and reads again if the connection stays open.
 * Handle routes by path to the setup pages, the management answers or a camera. The order of calls
 * is construct, Start, Stop. Handle may run on several threads at once, which is why the setup
 * pages sit behind a mutex and the transaction counter is atomic.
 */
#include "server.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <random>

#include "setup.h"

namespace corva::alpaca {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Set anew before each read and each write, so it bounds one whole request or one whole reply, not
// the connection. The time Handle takes between them isn't counted.
constexpr auto kIdle = std::chrono::seconds(30);

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

struct Server::Impl {
  ServerOptions options;
  std::vector<std::unique_ptr<CameraDevice>> devices;
  // Declared ahead of the acceptor and the discovery socket, which are bound to it and so have to
  // be destroyed first.
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<udp::socket> discovery;
  // Both this and the datagram buffer belong to the one pending receive. They can be shared
  // because Discover starts the next receive after the last one has been dealt with.
  udp::endpoint sender;
  std::array<char, 64> datagram{};
  std::vector<std::thread> threads;
  std::atomic<std::uint32_t> serverTransaction{0};
  SetupPages setup;
  bool loopbackOnly = false;
  std::mutex setupMutex;  // one form at a time
  // The way back from the handlers to Handle and the bound port. It stays valid because a Server
  // can be neither copied nor moved.
  Server* owner = nullptr;

  void Accept();
  void Discover();
};

namespace {

// One connection: requests read and answered one after another until the
// client goes or stays silent.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server& server, std::size_t largestBody)
      : stream_(std::move(socket)), server_(server), largestBody_(largestBody) {}

  // The session must already be owned by a shared_ptr, as shared_from_this requires. The pending
  // handler then holds that reference, so the session lives as long as a read or write is under
  // way and goes when none follows.
  void Read() {
    // A parser serves for one message, so each request gets a fresh one. The buffer is kept, since
    // it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(largestBody_);
    parser_->header_limit(16 * 1024);
    stream_.expires_after(kIdle);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code e, std::size_t) { self->OnRead(e); });
  }

 private:
  void OnRead(beast::error_code e) {
    if (e) {
      // Too large a request still gets an answer before the connection closes. For other errors
      // returning is enough: the last reference goes and the socket closes with it.
      if (e == http::error::body_limit || e == http::error::header_limit) {
        Send(400, "text/plain", "the request is too large", false);
      }
      return;  // gone, silent or garbled: the connection ends
    }
    // A reference into the parser, valid until the next Read replaces it, which happens after the
    // reply has been written.
    const auto& request = parser_->get();
    // Checked ahead of Handle, so a refused request reaches neither the cameras nor the setup
    // pages.
    if (!server_.ServesHost(std::string(request[http::field::host]))) {
      Send(403, "text/plain", "this server answers to its loopback address only", false);
      return;
    }
    const std::string method(request.method_string());
    const std::string target(request.target());
    const std::string accept(request[http::field::accept]);
    const std::string type(request[http::field::content_type]);
    // Runs to its end on the thread that read the request, so a slow member holds one of the four
    // threads meanwhile.
    Server::Reply reply =
        server_.Handle(method, target, request.body(), type,
                       accept.find("application/imagebytes") != std::string::npos);
    Send(reply.status, reply.contentType, std::move(reply.body), request.keep_alive());
  }

  void Send(int status, const std::string& type, std::string body, bool keepAlive) {
    // async_write refers to the message without owning it. The shared pointer captured in the
    // handler keeps it alive until the write is over.
    auto response = std::make_shared<http::response<http::string_body>>();
    response->result(static_cast<http::status>(status));
    // Goes before keep_alive, which chooses the Connection header according to the version.
    response->version(11);
    response->set(http::field::server, "corva-alpaca");
    response->set(http::field::content_type, type);
    response->keep_alive(keepAlive);
    response->body() = std::move(body);
    // Must follow the body, as it works out Content-Length from it.
    response->prepare_payload();
    stream_.expires_after(kIdle);
    http::async_write(
        stream_, *response,
        [self = shared_from_this(), response, keepAlive](beast::error_code e, std::size_t) {
          // The next read waits for this write, so replies leave in the order of their requests
          // even if the client sends several ahead.
          if (!e && keepAlive) self->Read();
        });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Server& server_;
  std::size_t largestBody_;
};

}  // namespace

// Keeps one accept pending. A failed accept is passed over and the next one begun; cancellation
// ends the chain.
void Server::Impl::Accept() {
  acceptor->async_accept([this](beast::error_code e, tcp::socket socket) {
    if (e == asio::error::operation_aborted) return;
    if (!e) std::make_shared<Session>(std::move(socket), *owner, options.largestBody)->Read();
    Accept();
  });
}

void Server::Impl::Discover() {
  discovery->async_receive_from(
      asio::buffer(datagram), sender, [this](beast::error_code e, std::size_t n) {
        if (e == asio::error::operation_aborted) return;
        // A server on the loopback address alone is found from this host
        // alone: others could not reach the port it would name.
        const bool reachable = !loopbackOnly || sender.address().is_loopback();
        // The text must match exactly, all 16 bytes: one with a newline after it gets no answer. A
        // failed receive is passed over too, and listening goes on.
        if (!e && reachable && std::string_view(datagram.data(), n) == "alpacadiscovery1") {
          // Names the port really bound, for example {"AlpacaPort":11111}, even where the options
          // asked for port 0. The string is held by the send's handler until it has gone out.
          auto answer = std::make_shared<std::string>(
              "{\"AlpacaPort\":" + std::to_string(owner->port()) + "}");
          discovery->async_send_to(asio::buffer(*answer), sender,
                                   [answer](beast::error_code, std::size_t) {});
        }
        Discover();
      });
}

// Opens no socket and starts no thread; that is left to Start, which can report a failure.
Server::Server(ServerOptions options, std::vector<std::unique_ptr<CameraDevice>> devices)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->devices = std::move(devices);
  impl_->owner = this;
  SetupPages& setup = impl_->setup;
  setup.hardware = impl_->options.hardware;
  setup.settingsPath = impl_->options.settingsPath;
  for (const auto& d : impl_->devices) setup.cameras.emplace_back(d->number(), d->Name());
  // Makes a new 32-character token for each server: four random words of eight hex digits. The
  // padding keeps the length fixed, so 0x2a becomes "0000002a"; the ninth char is for the
  // terminator.
  std::random_device random;
  for (int i = 0; i < 4; ++i) {
    char word[9];
    std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(random()));
    setup.token += word;
  }
}

// Needed even after a failed or forgotten Stop, since destroying a joinable std::thread ends the
// program.
Server::~Server() { Stop(); }

std::string Server::Start() {
  Impl& i = *impl_;
  beast::error_code e;
  const auto address = asio::ip::make_address(i.options.address, e);
  if (e) return "cannot listen on " + i.options.address + ": not an address";
  i.acceptor = std::make_unique<tcp::acceptor>(i.io);
  const tcp::endpoint at(address, i.options.port);
  // Each call returns its error, so the chain breaks off at the first failure and `e` still holds
  // the reason for the message.
  if (i.acceptor->open(at.protocol(), e) ||
      i.acceptor->set_option(tcp::acceptor::reuse_address(true), e) || i.acceptor->bind(at, e) ||
      i.acceptor->listen(asio::socket_base::max_listen_connections, e)) {
    return "cannot listen on " + i.options.address + ":" + std::to_string(i.options.port) + ": " +
           e.message();
  }
  // Asked of the socket because port 0 lets the system choose. It is stored before any thread
  // runs, so the discovery handler can read it without a lock.
  port_ = i.acceptor->local_endpoint().port();
  i.loopbackOnly = address.is_loopback();
  if (i.options.discovery) {
    // Shared with every other Alpaca server on the host.
    i.discovery = std::make_unique<udp::socket>(i.io);
    // Bound to all IPv4 addresses even when HTTP is on the loopback alone; Discover sorts out the
    // senders in that case.
    const udp::endpoint any(udp::v4(), i.options.discoveryPort);
    i.discovery->open(any.protocol(), e);
    // From here on each step is skipped once one has failed, so that `e` keeps the first error.
    if (!e) i.discovery->set_option(udp::socket::reuse_address(true), e);
#ifdef SO_REUSEPORT
    if (!e) {
      using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
      i.discovery->set_option(ReusePort(true), e);
    }
#endif
    if (!e) i.discovery->bind(any, e);
    if (e)
      return "cannot answer discovery on UDP port " + std::to_string(i.options.discoveryPort) +
             ": " + e.message();
    discoveryPort_ = i.discovery->local_endpoint().port();
    i.Discover();
  }
  // Work has to be queued before the threads start: run returns at once when the context has
  // nothing to do.
  i.Accept();
  for (int t = 0; t < 4; ++t) i.threads.emplace_back([&i] { i.io.run(); });
  return {};
}

// Pending operations are abandoned, but a request already inside Handle is finished before its
// thread joins. A second call finds no threads, so the destructor may follow an explicit Stop. It
// must not be called from one of the server's own threads, which would have to join itself.
void Server::Stop() {
  Impl& i = *impl_;
  i.io.stop();
  for (std::thread& t : i.threads) {
    if (t.joinable()) t.join();
  }
  i.threads.clear();
}

bool Server::ServesHost(std::string_view host) const {
  // The check matters on the loopback alone, and a request without a Host is let through. It also
  // makes sure that front() below has a character to read.
  if (!impl_->loopbackOnly || host.empty()) return true;
  std::string name = Lower(std::string(host));
  if (name.front() == '[') {
    // In "[::1]:11111" the bracket closes at index 4, so three characters from index 1 give "::1".
    name = name.substr(1, name.find(']') - 1);  // [::1]:11111
  } else if (name.find(':') == name.rfind(':')) {
    // The first and last colon are the same when there is one or none, so a port is cut off and a
    // plain name stays whole. A bare "::1" has two and is left as it is.
    name = name.substr(0, name.find(':'));  // 127.0.0.1:11111, localhost:11111
  }
  if (name == "localhost") return true;
  beast::error_code e;
  const asio::ip::address address = asio::ip::make_address(name, e);
  // A name that isn't an address fails to parse and is refused; no lookup is made. The whole
  // 127.x.x.x range counts as loopback.
  return !e && address.is_loopback();
}

Server::Reply Server::Handle(const std::string& method, const std::string& target,
                             const std::string& body, const std::string& contentType,
                             bool acceptsImageBytes) {
  Impl& i = *impl_;
  const std::size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  const Parameters query = Parameters::FromQuery(
      q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1));
  const std::string lower = Lower(path);
  // The slash in the second test keeps a path such as "/setupx" out. Matching is done on the
  // lowered path, while messages quote the path as it was sent.
  if (lower == "/setup" || lower.rfind("/setup/", 0) == 0) {
    if (i.setup.hardware == nullptr || (method != "GET" && method != "POST")) {
      return {404, "text/plain", "no such page: " + path};
    }
    // Held for the setup pages alone, so device and management requests on other threads don't
    // wait for it here.
    const std::lock_guard<std::mutex> one(i.setupMutex);
    std::optional<Page> page = Setup(i.setup, method == "POST", lower, body);
    if (!page) return {404, "text/plain", "no such page: " + path};
    return {page->status, "text/html; charset=utf-8", std::move(page->html)};
  }
  const bool put = method == "PUT";
  if (!put && method != "GET") return {405, "text/plain", "only GET and PUT"};
  // For a GET both names mean the query, with names in any case. A PUT is read from its body,
  // where the case has to match.
  const Parameters form = put ? Parameters::FromForm(body) : query;
  (void)contentType;
  // ClientTransactionID: echoed; one that is no unsigned 32-bit number counts as none.
  std::uint32_t client = 0;
  if (std::optional<std::string> id = (put ? form : query).Get("ClientTransactionID")) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(id->c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps, so "-18446744073709551615" would come out as 1
    // without the last test. 4294967295 is echoed and 4294967296 counts as 0; an overflow gives
    // the largest value and falls to the same bound.
    if (!id->empty() && *end == '\0' && v <= 0xFFFFFFFFull && (*id)[0] != '-') {
      client = static_cast<std::uint32_t>(v);
    }
  }
  const std::uint32_t server = ++i.serverTransaction;
  // The order decides the form: a bad request is plain text with status 400 whatever else is set,
  // then come pixels, then an image error for a client that asked for bytes, then JSON. An ASCOM
  // error still goes out with status 200.
  auto json = [&](const Answer& a) -> Reply {
    if (a.badRequest) return {400, "text/plain", *a.badRequest};
    if (a.pixels) {
      if (acceptsImageBytes) {
        const std::vector<std::uint8_t> bytes = ImageBytesBody(a, client, server);
        return {200, "application/imagebytes", std::string(bytes.begin(), bytes.end())};
      }
      return {200, "application/json",
              ImageArrayJson(*a.pixels, a.width, a.height, client, server)};
    }
    if (acceptsImageBytes && a.error != 0 && path.ends_with("/imagearray")) {
      const std::vector<std::uint8_t> bytes = ImageBytesBody(a, client, server);
      return {200, "application/imagebytes", std::string(bytes.begin(), bytes.end())};
    }
    return {200, "application/json", JsonBody(a, client, server)};
  };

  if (!put && lower == "/management/apiversions")
    return json(Answer::Of(nlohmann::json::array({1})));
  if (!put && lower == "/management/v1/description") {
    return json(Answer::Of({{"ServerName", "corva-alpaca"},
                            {"Manufacturer", "CorvaA32"},
                            {"ManufacturerVersion", "1.0"},
                            {"Location", "here"}}));
  }
  if (!put && lower == "/management/v1/configureddevices") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : i.devices) {
      list.push_back({{"DeviceName", d->Name()},
                      {"DeviceType", "Camera"},
                      {"DeviceNumber", d->number()},
                      {"UniqueID", d->uniqueId()}});
    }
    return json(Answer::Of(list));
  }
  constexpr std::string_view kApi = "/api/v1/";
  if (lower.rfind(kApi, 0) != 0) return {404, "text/plain", "no such page: " + path};
  // /api/v1/{type}/{number}/{member}
  std::vector<std::string> parts;
  std::string_view rest = std::string_view(lower).substr(kApi.size());
  // "camera/0/gain" gives three parts, and a slash at the very end adds none. An empty part in the
  // middle is kept, so "camera//gain" fails at the number below.
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() != 3) return {400, "text/plain", "not a device request: " + path};
  if (parts[0] != "camera") return {400, "text/plain", "no devices of type " + parts[0]};
  char* end = nullptr;
  const long number = std::strtol(parts[1].c_str(), &end, 10);
  // The whole part must be digits within the vector: with one camera, "1" and "0x" both get a 400.
  if (parts[1].empty() || *end != '\0' || number < 0 ||
      static_cast<std::size_t>(number) >= i.devices.size()) {
    return {400, "text/plain", "no camera " + parts[1]};
  }
  // The member arrives in lower case, because the parts were cut from the lowered path.
  return json(
      i.devices[static_cast<std::size_t>(number)]->Handle(put, parts[2], form, acceptsImageBytes));
}

}  // namespace corva::alpaca
