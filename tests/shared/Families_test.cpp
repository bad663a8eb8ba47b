// Sockets on IPv6 and on groups, on this machine only: IPv6 loopback, "::"
// hearing both families, a group joined on the loopback interface by two
// listeners, and the texts that bind or send nowhere.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "udp.h"

namespace {

// A bound socket and what it received, as "text from source".
class Listening {
 public:
  explicit Listening(const std::string& ip, std::int32_t port = 0,
                     const std::string& groupInterface = {}) {
    receiver_ = DatagramReceiver::Create();
    bound_ = receiver_ && CreateUdpSocket(socket_) == 0 &&
             BindUdpSocket(socket_, ip, port, groupInterface) == 0;
    error_ = bound_ ? 0 : LastSocketError();
    if (bound_) SetReceiveTimeout(socket_, 200);
  }
  ~Listening() {
    if (socket_ != InvalidSocket) CloseUdpSocket(socket_);
  }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  bool Bound() const { return bound_; }
  int Error() const { return error_; }
  std::int32_t Port() const { return BoundPort(socket_); }

  // Everything that comes until the receive has waited in vain once.
  std::vector<std::string> Heard() {
    std::vector<std::string> heard;
    std::array<Datagram, 8> batch;
    for (;;) {
      const int n = receiver_->Receive(socket_, batch);
      if (n < 0) return heard;
      for (int i = 0; i < n; ++i) {
        const Datagram& d = batch[static_cast<std::size_t>(i)];
        heard.push_back(std::string(d.Text) + " from " + AddressText(d.Source));
      }
    }
  }

 private:
  std::unique_ptr<DatagramReceiver> receiver_;
  SocketHandle socket_ = InvalidSocket;
  bool bound_ = false;
  int error_ = 0;
};

// Sends each text through one socket made for IPv4, as the sender makes it.
int SendAll(const std::string& host, std::int32_t port, const std::vector<std::string>& texts,
            const MulticastOptions& multicast = {}) {
  SocketHandle s = InvalidSocket;
  if (CreateUdpSocket(s) != 0) return LastSocketError();
  int error = 0;
  for (const std::string& text : texts) {
    if (SendUdpText(s, host, port, text, multicast) != static_cast<int>(text.size())) {
      error = LastSocketError();
      break;
    }
  }
  CloseUdpSocket(s);
  return error;
}

class FamiliesTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(StartSocketLibrary(), 0); }
  void TearDown() override { StopSocketLibrary(); }
};

TEST_F(FamiliesTest, IPv6LoopbackCarriesADatagram) {
  Listening listener("::1");
  ASSERT_TRUE(listener.Bound()) << "error " << listener.Error();
  ASSERT_EQ(SendAll("::1", listener.Port(), {"A,B,1"}), 0);
  EXPECT_EQ(listener.Heard(), std::vector<std::string>{"A,B,1 from ::1"});
}

TEST_F(FamiliesTest, EveryAddressHearsIPv4AndIPv6Senders) {
  Listening listener("::");
  ASSERT_TRUE(listener.Bound()) << "error " << listener.Error();
  ASSERT_EQ(SendAll("127.0.0.1", listener.Port(), {"A,IPv4,1"}), 0);
  ASSERT_EQ(SendAll("::1", listener.Port(), {"A,IPv6,2"}), 0);
  EXPECT_EQ(listener.Heard(),
            (std::vector<std::string>{"A,IPv4,1 from 127.0.0.1", "A,IPv6,2 from ::1"}));
}

// Hops 0: the datagrams never leave this machine, whatever its routes.
TEST_F(FamiliesTest, EachListenerJoinedToAGroupHearsEveryDatagramOnce) {
  Listening first("239.1.2.3", 0, "127.0.0.1");
  ASSERT_TRUE(first.Bound()) << "error " << first.Error();
  Listening second("239.1.2.3", first.Port(), "127.0.0.1");
  ASSERT_TRUE(second.Bound()) << "error " << second.Error();
  Listening otherGroup("239.1.2.4", first.Port(), "127.0.0.1");
  ASSERT_TRUE(otherGroup.Bound()) << "error " << otherGroup.Error();
  ASSERT_EQ(SendAll("239.1.2.3", first.Port(), {"G,1,1", "G,2,2", "G,3,3"}, {"127.0.0.1", 0}), 0);
  for (Listening* joined : {&first, &second}) {
    std::vector<std::string> texts;
    for (const std::string& heard : joined->Heard()) texts.push_back(heard.substr(0, 5));
    EXPECT_EQ(texts, (std::vector<std::string>{"G,1,1", "G,2,2", "G,3,3"}));
  }
#ifndef _WIN32
  // Windows binds a group's port on every address and delivers only the
  // groups a socket joined; Wine, whose sockets are its host's, delivers to
  // such a socket every group any socket joined, so this holds off Windows
  // (and on Windows itself) but not under Wine.
  EXPECT_EQ(otherGroup.Heard(), std::vector<std::string>{});
#endif
}

TEST_F(FamiliesTest, AGroupSharesItsPortOnlyWithListenersOfGroups) {
  Listening unicast("127.0.0.1");
  ASSERT_TRUE(unicast.Bound());
  Listening again("127.0.0.1", unicast.Port());
  EXPECT_EQ(again.Error(), WsaError::AddressInUse);
}

struct RefusedCase {
  const char* name;
  std::string ip;
  std::string groupInterface;
};

class RefusedAddressTest : public FamiliesTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedAddressTest, BindsNothing) {
  Listening listener(GetParam().ip, 0, GetParam().groupInterface);
  EXPECT_FALSE(listener.Bound());
  EXPECT_EQ(listener.Error(), WsaError::AddressNotAvailable);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RefusedAddressTest,
    testing::Values(RefusedCase{"Brackets", "[::1]", ""},
                    RefusedCase{"ZoneWithoutInterface", "fe80::1%nosuchif9", ""},
                    RefusedCase{"GroupOnNoInterface", "239.1.2.3", "nosuchif9"},
                    RefusedCase{"GroupOnAnAddressNoInterfaceHas", "239.1.2.3", "192.0.2.77"},
                    RefusedCase{"IPv6GroupOnNoInterface", "ff12::1:3", "nosuchif9"},
                    RefusedCase{"NoAddress", "255.255.255.255", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FamiliesTest, SendingToAGroupThroughNoInterfaceIsRefused) {
  EXPECT_EQ(SendAll("239.1.2.3", 9, {"A,B,1"}, {"nosuchif9", 0}), WsaError::AddressNotAvailable);
}

TEST(NumericAddressTest, IPv4TextIsReadAsTheSystemReadsIt) {
  const struct {
    std::string text;
    std::string read;  // "-" for none
    bool v6;
  } cases[] = {{"127.0.0.1", "127.0.0.1", false},
               {"127.1", "127.0.0.1", false},
               {"0.0.0.0", "0.0.0.0", false},
               {"239.1.2.3", "239.1.2.3", false},
               {"::1", "::1", true},
               {"::ffff:10.0.0.1", "10.0.0.1", true},
               {"localhost", "-", false},
               {"255.255.255.255", "-", false},
               {"", "-", false}};
  for (const auto& c : cases) {
    const std::optional<SocketAddress> address = ReadNumericAddress(c.text);
    EXPECT_EQ(address ? AddressText(address->Ip) : "-", c.read) << c.text;
    EXPECT_EQ(address && address->V6, c.v6) << c.text;
  }
}

}  // namespace
