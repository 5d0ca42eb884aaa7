// A small INDI client for the integration suite: it receives image blobs,
// watches a property's states after a change and reads FITS files back, the
// parts of a client's work that indi_setprop and indi_getprop cannot show.
//
//   indi_probe free-port
//   indi_probe fits FILE
//   indi_probe --port P --device D [--timeout S] STEP...
//
// Steps, run in order on one connection:
//   connect                  connect the device, wait for CONNECTION Ok
//   set PROP E=V[,E=V]       send the values, wait until PROP leaves Busy;
//                            prints "PROP STATE... SECONDS" and the messages
//   refuse PROP E=V[,E=V]    the same, waiting until PROP turns Alert
//   send PROP E=V[,E=V]      send the values without waiting
//   wait PROP STATE          wait until PROP is in STATE (Idle, Ok, Busy, Alert)
//   below PROP ELEM VALUE    wait until PROP's ELEM is at or below VALUE (in an
//                            update after the last set or send)
//   blob FILE [PROP]         wait for the next image on PROP (CCD1), save it;
//                            prints "blob PROP BYTES SECONDS"
//   no-blob SECONDS          fail if an image arrives within SECONDS
//   message TEXT             wait for a message of the device that holds TEXT
//   count def|set PROP N     PROP was defined (def) or updated (set) N times
//                            since the last set or send
//   limits PROP ELEM MIN MAX PROP's number ELEM ranges from MIN to MAX
//   raw XML                  send XML to the server as it stands, as a
//                            careless or hostile client might; "@N" in it
//                            stands for N letters x
//   sleep SECONDS
// SECONDS are counted from the last set or send. The probe exits 0 when every
// step succeeded, 1 when one failed (with the reason), 2 for a usage mistake.
#include <arpa/inet.h>
#include <baseclient.h>
#include <basedevice.h>
#include <fitsio.h>
#include <indiproperty.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "indi_client.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Update {
  std::string property;
  IPState state = IPS_IDLE;
  Clock::time_point arrived;
};

struct Blob {
  std::string property;
  std::string bytes;
  Clock::time_point arrived;
};

class Probe final : public INDI::BaseClient {
 public:
  explicit Probe(std::string device) : device_(std::move(device)) {}

  // Waits until `done` holds under the lock, or the time runs out.
  template <typename F>
  bool WaitFor(double seconds, F done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done(); });
  }

  INDI::Property Find(const std::string& name) {
    INDI::BaseDevice device = getDevice(device_.c_str());
    if (!device.isValid()) return INDI::Property();
    return device.getProperty(name.c_str());
  }

  // Sends "E=V,E=V" to PROP, whatever its type.
  bool Send(const std::string& name, const std::string& assignments) {
    if (!WaitFor(5, [&] { return states_.count(name) != 0; })) {
      std::fprintf(stderr, "indi_probe: %s has no property %s\n", device_.c_str(), name.c_str());
      return false;
    }
    INDI::Property property = Find(name);
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t at = 0;
    while (at <= assignments.size()) {
      std::size_t end = assignments.find(',', at);
      if (end == std::string::npos) end = assignments.size();
      std::string item = assignments.substr(at, end - at);
      std::size_t eq = item.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "indi_probe: '%s' is not ELEMENT=VALUE\n", item.c_str());
        return false;
      }
      pairs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
      at = end + 1;
    }
    {
      std::lock_guard lock(mutex_);
      updates_.clear();
      messages_.clear();
      values_.clear();  // "below" looks at values sent after this
      defined_.clear();
      updated_.clear();
      sent_ = Clock::now();
    }
    // The values go out from a copy of the vector of the probe's own
    // (corva::indi_client::NumbersToSend says why).
    switch (property.getType()) {
      case INDI_NUMBER: {
        corva::indi_client::NumbersToSend numbers(*property.getNumber());
        for (auto& [element, value] : pairs) {
          if (!numbers.Set(element.c_str(), std::strtod(value.c_str(), nullptr))) {
            return NoElement(name, element);
          }
        }
        sendNewNumber(numbers.Property());
        return true;
      }
      case INDI_SWITCH: {
        ISwitchVectorProperty vector = *property.getSwitch();
        std::vector<ISwitch> switches(vector.sp, vector.sp + vector.nsp);
        vector.sp = switches.data();
        if (vector.r != ISR_NOFMANY) IUResetSwitch(&vector);
        for (auto& [element, value] : pairs) {
          ISwitch* widget = IUFindSwitch(&vector, element.c_str());
          if (widget == nullptr) return NoElement(name, element);
          widget->s = value == "On" ? ISS_ON : ISS_OFF;
        }
        sendNewSwitch(INDI::Property(&vector));
        return true;
      }
      case INDI_TEXT: {
        ITextVectorProperty vector = *property.getText();
        std::vector<IText> texts(vector.tp, vector.tp + vector.ntp);
        std::deque<std::string> owned;  // the texts sent, which the copy points at
        for (IText& text : texts) text.text = owned.emplace_back(text.text ? text.text : "").data();
        vector.tp = texts.data();
        for (auto& [element, value] : pairs) {
          IText* widget = IUFindText(&vector, element.c_str());
          if (widget == nullptr) return NoElement(name, element);
          widget->text = owned.emplace_back(value).data();
        }
        sendNewText(INDI::Property(&vector));
        return true;
      }
      default:
        std::fprintf(stderr, "indi_probe: %s cannot be set\n", name.c_str());
        return false;
    }
  }

  // After Send: waits until PROP leaves Busy and prints the states it went
  // through, the time and the device's messages.
  // Waits for the property to leave Busy, or (`alert`) to turn Alert: a
  // refusal is looked for as such, since a regular update of a property the
  // driver keeps refreshing (a temperature) may reach the client first.
  bool Settle(const std::string& name, double timeout, bool alert = false) {
    std::vector<IPState> states;
    Clock::time_point at = Clock::now();
    bool settled = WaitFor(timeout, [&] {
      states.clear();
      for (const Update& u : updates_) {
        if (u.property != name) continue;
        if (states.empty() || states.back() != u.state) states.push_back(u.state);
        if (alert ? u.state == IPS_ALERT : u.state != IPS_BUSY) {
          at = u.arrived;
          return true;
        }
      }
      return false;
    });
    // A driver's log lines travel apart from the property they explain and
    // may trail it a little.
    WaitFor(0.1, [] { return false; });
    std::lock_guard lock(mutex_);
    std::printf("%s", name.c_str());
    for (IPState s : states) std::printf(" %s", pstateStr(s));
    if (!settled) at = Clock::now();
    std::printf(" %.3f\n", std::chrono::duration<double>(at - sent_).count());
    for (const std::string& m : messages_) std::printf("message: %s\n", m.c_str());
    if (!settled) {
      std::fprintf(stderr, "indi_probe: %s did not %s\n", name.c_str(),
                   alert ? "turn Alert" : "leave Busy");
    }
    return settled;
  }

  bool Known(const std::string& name, double seconds) {
    return WaitFor(seconds, [&] { return states_.count(name) != 0; });
  }

  bool WaitState(const std::string& name, const std::string& state, double timeout) {
    bool reached = WaitFor(timeout, [&] {
      auto it = states_.find(name);
      return it != states_.end() && state == pstateStr(it->second);
    });
    if (!reached) std::fprintf(stderr, "indi_probe: %s never %s\n", name.c_str(), state.c_str());
    return reached;
  }

  bool WaitBelow(const std::string& name, const std::string& element, double limit,
                 double timeout) {
    bool reached = WaitFor(timeout, [&] {
      auto it = values_.find(name + "." + element);
      return it != values_.end() && it->second <= limit;
    });
    if (!reached) {
      std::fprintf(stderr, "indi_probe: %s.%s never at or below %g\n", name.c_str(),
                   element.c_str(), limit);
    }
    return reached;
  }

  bool TakeBlob(const std::string& file, const std::string& name, double timeout) {
    Blob blob;
    if (!WaitFor(timeout, [&] {
          for (auto it = blobs_.begin(); it != blobs_.end(); ++it) {
            if (it->property != name) continue;
            blob = std::move(*it);
            blobs_.erase(it);
            return true;
          }
          return false;
        })) {
      std::fprintf(stderr, "indi_probe: no image on %s\n", name.c_str());
      return false;
    }
    std::ofstream(file, std::ios::binary)
        .write(blob.bytes.data(), static_cast<std::streamsize>(blob.bytes.size()));
    std::printf("blob %s %zu %.3f\n", name.c_str(), blob.bytes.size(),
                std::chrono::duration<double>(blob.arrived - sent_).count());
    return true;
  }

  bool WaitMessage(const std::string& text, double timeout) {
    bool seen = WaitFor(timeout, [&] {
      return std::any_of(messages_.begin(), messages_.end(),
                         [&](const std::string& m) { return m.find(text) != std::string::npos; });
    });
    std::lock_guard lock(mutex_);
    for (const std::string& m : messages_) std::printf("message: %s\n", m.c_str());
    if (!seen) std::fprintf(stderr, "indi_probe: no message with '%s'\n", text.c_str());
    return seen;
  }

  bool Count(const std::string& what, const std::string& name, int expected) {
    std::lock_guard lock(mutex_);
    const std::map<std::string, int>& counts = what == "def" ? defined_ : updated_;
    const auto it = counts.find(name);
    const int seen = it == counts.end() ? 0 : it->second;
    std::printf("%s %s %d\n", what.c_str(), name.c_str(), seen);
    if (seen != expected) {
      std::fprintf(stderr, "indi_probe: %s %s %d times, not %d\n", name.c_str(),
                   what == "def" ? "defined" : "updated", seen, expected);
    }
    return seen == expected;
  }

  bool Limits(const std::string& name, const std::string& element, double low, double high) {
    if (!Known(name, 5)) return false;
    INDI::Property property = Find(name);
    if (property.getType() != INDI_NUMBER) return false;
    auto* widget = property.getNumber()->findWidgetByName(element.c_str());
    if (widget == nullptr) return NoElement(name, element);
    std::printf("%s.%s %g to %g\n", name.c_str(), element.c_str(), widget->getMin(),
                widget->getMax());
    return widget->getMin() == low && widget->getMax() == high;
  }

  bool NoBlob(double seconds) {
    if (WaitFor(seconds, [&] { return !blobs_.empty(); })) {
      std::fprintf(stderr, "indi_probe: an image arrived on %s\n", blobs_.front().property.c_str());
      return false;
    }
    return true;
  }

 protected:
  void newDevice(INDI::BaseDevice device) override {
    if (device_ == device.getDeviceName()) setBLOBMode(B_ALSO, device_.c_str(), nullptr);
    Notify();
  }
  void newProperty(INDI::Property property) override { Note(property, false); }
  void updateProperty(INDI::Property property) override { Note(property, true); }
  void newMessage(INDI::BaseDevice device, int id) override {
    std::string text = device.messageQueue(static_cast<std::size_t>(id));
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(text));
    changed_.notify_all();
  }

 private:
  // Copies what the steps look at, so that no step calls into the client
  // library while holding the probe's lock.
  void Note(INDI::Property property, bool update) {
    std::vector<std::pair<std::string, double>> numbers;
    if (property.getType() == INDI_NUMBER) {
      auto* view = property.getNumber();
      for (int i = 0; i < view->count(); ++i) {
        numbers.emplace_back(std::string(property.getName()) + "." +
                                 view->at(static_cast<std::size_t>(i))->getName(),
                             view->at(static_cast<std::size_t>(i))->getValue());
      }
    }
    std::lock_guard lock(mutex_);
    states_[property.getName()] = property.getState();
    for (auto& [key, value] : numbers) values_[key] = value;
    ++(update ? updated_ : defined_)[property.getName()];
    if (!update) {
      // a definition is no change of state
    } else if (property.getType() == INDI_BLOB) {
      auto* view = property.getBLOB();
      for (int i = 0; i < view->count(); ++i) {
        const auto* b = view->at(static_cast<std::size_t>(i));
        if (b->getBlobLen() <= 0) continue;
        blobs_.push_back(Blob{property.getName(),
                              std::string(static_cast<const char*>(b->getBlob()),
                                          static_cast<std::size_t>(b->getBlobLen())),
                              Clock::now()});
      }
    } else {
      updates_.push_back(Update{property.getName(), property.getState(), Clock::now()});
    }
    changed_.notify_all();
  }
  void Notify() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  bool NoElement(const std::string& name, const std::string& element) {
    std::fprintf(stderr, "indi_probe: %s has no element %s\n", name.c_str(), element.c_str());
    return false;
  }

  std::string device_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Update> updates_;
  std::map<std::string, int> defined_;
  std::map<std::string, int> updated_;
  std::vector<std::string> messages_;
  std::deque<Blob> blobs_;
  std::map<std::string, IPState> states_;
  std::map<std::string, double> values_;
  Clock::time_point sent_ = Clock::now();
};

// Binds a loopback socket to port 0 and reports the port the kernel chose.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("indi_probe: free-port");
    return 1;
  }
  std::printf("%d\n", ntohs(address.sin_port));
  close(s);
  return 0;
}

// Reads a FITS file back with cfitsio: its checksums and every header card,
// then the image. Prints "NAXIS1=..." style lines for the suite to check.
int ShowFits(const char* path) {
  fitsfile* f = nullptr;
  int status = 0;
  if (fits_open_image(&f, path, READONLY, &status) != 0) {
    fits_report_error(stderr, status);
    return 1;
  }
  int cards = 0;
  fits_get_hdrspace(f, &cards, nullptr, &status);
  for (int i = 1; i <= cards; ++i) {
    char card[FLEN_CARD] = {};
    char key[FLEN_KEYWORD] = {};
    char value[FLEN_VALUE] = {};
    int length = 0;
    fits_read_record(f, i, card, &status);
    fits_get_keyname(card, key, &length, &status);
    fits_parse_value(card, value, nullptr, &status);
    if (status == VALUE_UNDEFINED) status = 0;
    std::string v = value;
    if (v.size() >= 2 && v.front() == '\'') {
      v = v.substr(1, v.find_last_not_of(" '"));
    }
    if (key[0] != '\0' && std::strcmp(key, "COMMENT") != 0 && std::strcmp(key, "HISTORY") != 0) {
      std::printf("%s=%s\n", key, v.c_str());
    }
  }
  long size[2] = {0, 0};
  int axes = 0;
  fits_get_img_dim(f, &axes, &status);
  fits_get_img_size(f, 2, size, &status);
  std::vector<unsigned short> pixels(static_cast<std::size_t>(size[0] * size[1]));
  int anyNull = 0;
  unsigned short nullValue = 0;
  fits_read_img(f, TUSHORT, 1, static_cast<LONGLONG>(pixels.size()), &nullValue, pixels.data(),
                &anyNull, &status);
  fits_close_file(f, &status);
  if (status != 0) {
    fits_report_error(stderr, status);
    return 1;
  }
  std::printf("pixels=%zu\n", pixels.size());
  return 0;
}

double Number(const char* text) { return std::strtod(text, nullptr); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "free-port") return FreePort();
  if (args.size() == 2 && args[0] == "fits") return ShowFits(args[1].c_str());

  int port = 7624;
  std::string device;
  double timeout = 10;
  std::size_t i = 0;
  for (; i + 1 < args.size() && args[i].rfind("--", 0) == 0; i += 2) {
    if (args[i] == "--port")
      port = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--device")
      device = args[i + 1];
    else if (args[i] == "--timeout")
      timeout = Number(args[i + 1].c_str());
    else
      break;
  }
  if (device.empty() || i >= args.size()) {
    std::fprintf(stderr, "usage: indi_probe --port P --device D [--timeout S] STEP...\n");
    return 2;
  }

  Probe probe(device);
  probe.setServer("127.0.0.1", static_cast<unsigned>(port));
  probe.watchDevice(device.c_str());
  if (!probe.connectServer()) {
    std::fprintf(stderr, "indi_probe: no INDI server on port %d\n", port);
    return 1;
  }
  const int server = corva::indi_client::NoDelayTo(port);
  if (!probe.Known("CONNECTION", 5)) {
    std::fprintf(stderr, "indi_probe: the server has no device %s\n", device.c_str());
    probe.disconnectServer();
    return 1;
  }

  auto need = [&](std::size_t n) {
    if (i + n < args.size()) return true;
    std::fprintf(stderr, "indi_probe: %s needs %zu arguments\n", args[i].c_str(), n);
    return false;
  };
  int result = 0;
  for (; i < args.size() && result == 0; ++i) {
    const std::string& step = args[i];
    bool ok = false;
    if (step == "connect") {
      ok = probe.Send("CONNECTION", "CONNECT=On") && probe.WaitState("CONNECTION", "Ok", timeout);
    } else if (step == "set" && need(2)) {
      ok = probe.Send(args[i + 1], args[i + 2]) && probe.Settle(args[i + 1], timeout);
      i += 2;
    } else if (step == "refuse" && need(2)) {
      ok = probe.Send(args[i + 1], args[i + 2]) && probe.Settle(args[i + 1], timeout, true);
      i += 2;
    } else if (step == "send" && need(2)) {
      ok = probe.Send(args[i + 1], args[i + 2]);
      i += 2;
    } else if (step == "wait" && need(2)) {
      ok = probe.WaitState(args[i + 1], args[i + 2], timeout);
      i += 2;
    } else if (step == "below" && need(3)) {
      ok = probe.WaitBelow(args[i + 1], args[i + 2], Number(args[i + 3].c_str()), timeout);
      i += 3;
    } else if (step == "blob" && need(1)) {
      bool named = i + 2 < args.size() && args[i + 2].rfind("CCD", 0) == 0;
      ok = probe.TakeBlob(args[i + 1], named ? args[i + 2] : "CCD1", timeout);
      i += named ? 2 : 1;
    } else if (step == "no-blob" && need(1)) {
      ok = probe.NoBlob(Number(args[++i].c_str()));
    } else if (step == "message" && need(1)) {
      ok = probe.WaitMessage(args[++i], timeout);
    } else if (step == "count" && need(3)) {
      ok = probe.Count(args[i + 1], args[i + 2], std::atoi(args[i + 3].c_str()));
      i += 3;
    } else if (step == "limits" && need(4)) {
      ok = probe.Limits(args[i + 1], args[i + 2], Number(args[i + 3].c_str()),
                        Number(args[i + 4].c_str()));
      i += 4;
    } else if (step == "raw" && need(1)) {
      std::string xml = args[++i];
      for (std::size_t at; (at = xml.find('@')) != std::string::npos;) {
        std::size_t end = at + 1;
        while (end < xml.size() && std::isdigit(static_cast<unsigned char>(xml[end]))) ++end;
        xml.replace(at, end - at,
                    std::string(std::strtoul(xml.c_str() + at + 1, nullptr, 10), 'x'));
      }
      xml += "\n";
      std::size_t sent = 0;
      while (server >= 0 && sent < xml.size()) {
        const ssize_t n = write(server, xml.data() + sent, xml.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ok = sent == xml.size();
    } else if (step == "sleep" && need(1)) {
      double s = Number(args[++i].c_str());
      probe.WaitFor(s, [] { return false; });
      ok = true;
    } else if (step != "set" && step != "refuse" && step != "send" && step != "wait" &&
               step != "below" && step != "blob" && step != "no-blob" && step != "message" &&
               step != "sleep" && step != "count" && step != "limits" && step != "raw") {
      std::fprintf(stderr, "indi_probe: unknown step %s\n", step.c_str());
      result = 2;
      break;
    }
    if (!ok) result = 1;
    std::fflush(stdout);
  }
  probe.disconnectServer();
  return result;
}
