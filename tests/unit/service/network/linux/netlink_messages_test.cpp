/*
 * Builds netlink reply datagrams by hand with libmnl and checks what netlink::readReplies makes of
 * them: a route dump ended by NLMSG_DONE, a lookup answer followed by an acknowledgement, and a
 * table of malformed or foreign replies that must each fail with a given errno. Datagram lays
 * messages one after another in a fixed buffer. Each message is begun with message() or route(),
 * filled with attributes through the returned header, and closed with end() before the next one is
 * begun. read() hands the bytes written so far to readReplies, with the sequence and port that
 * every header carries.
 */
#include "service/network/linux/netlink_messages.hpp"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace veraro {
namespace {

// Every built header carries this sequence number and port, and read() passes the same pair, so a
// reply mismatches only when a case edits its header, as the "reply to another request" case does.
constexpr std::uint32_t kSequence = 41;
constexpr std::uint32_t kPort = 7000;

// Datagrams of replies, built message by message.
class Datagram {
 public:
  // Begins a message at the first unused byte. mnl_nlmsg_put_header zeroes the header and sets
  // nlmsg_len to the header size. Nothing advances used_ until end(), so a second message()
  // without end() writes over the first. The NLM_F_MULTI default marks the message as part of a
  // dump.
  nlmsghdr* message(std::uint16_t type, std::uint16_t flags = NLM_F_MULTI) {
    auto* header = mnl_nlmsg_put_header(buffer_.data() + used_);
    header->nlmsg_type = type;
    header->nlmsg_flags = flags;
    header->nlmsg_seq = kSequence;
    header->nlmsg_pid = kPort;
    last_ = header;
    return header;
  }
  // The buffer is aligned to 8, so this cast and the header written at offset 0 are properly
  // aligned.
  [[nodiscard]] nlmsghdr* first() { return reinterpret_cast<nlmsghdr*>(buffer_.data()); }
  // Drops the datagram's last `bytes`.
  void trim(std::size_t bytes) { used_ -= bytes; }
  // Closes the message begun last.
  void end() { used_ += NLMSG_ALIGN(last_->nlmsg_len); }

  // Builds an IPv4 unicast route in the main table with static protocol, which the dump test
  // expects back as RouteOrigin::Static. dst_len is written as given with no check, so a case can
  // ask for a prefix such as 33.
  nlmsghdr* route(std::uint8_t dst_len, std::uint16_t flags = NLM_F_MULTI) {
    nlmsghdr* header = message(RTM_NEWROUTE, flags);
    auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
    route->rtm_family = AF_INET;
    route->rtm_dst_len = dst_len;
    route->rtm_table = RT_TABLE_MAIN;
    route->rtm_type = RTN_UNICAST;
    route->rtm_protocol = RTPROT_STATIC;
    return header;
  }
  // NLMSG_DONE carries an int payload after its header; it is added here and the message is closed
  // at once.
  void done() {
    nlmsghdr* header = message(NLMSG_DONE);
    mnl_nlmsg_put_extra_header(header, sizeof(int));
    end();
  }
  // Netlink carries errors as negative errno values, hence the negation: error(EEXIST) stores
  // -EEXIST, and error(0) is a plain acknowledgement. Flags are 0 because an error message is not
  // part of a dump.
  void error(int code) {
    nlmsghdr* header = message(NLMSG_ERROR, 0);
    auto* error = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(header, sizeof(nlmsgerr)));
    error->error = -code;
    end();
  }

  // Only the first used_ bytes are read, so end() and trim() decide where the datagram ends.
  Result<netlink::ReplyProgress> read(netlink::Replies& out) const {
    return netlink::readReplies(std::span(buffer_.data(), used_), kSequence, kPort, out);
  }

 private:
  alignas(8) std::array<std::uint8_t, 4096> buffer_{};
  std::size_t used_ = 0;
  nlmsghdr* last_ = nullptr;
};

TEST(NetlinkReplies, ReadsADumpToItsEnd) {
  Datagram datagram;
  nlmsghdr* header = datagram.route(16);
  const std::array<std::uint8_t, 4> dst{10, 8, 0, 0};
  mnl_attr_put(header, RTA_DST, dst.size(), dst.data());
  mnl_attr_put_u32(header, RTA_OIF, 7);
  mnl_attr_put_u32(header, RTA_PRIORITY, 5);
  datagram.end();
  datagram.done();

  netlink::Replies replies;
  auto progress = datagram.read(replies);
  ASSERT_TRUE(progress) << progress.error().text();
  EXPECT_EQ(*progress, netlink::ReplyProgress::Done);
  ASSERT_EQ(replies.routes.size(), 1U);
  EXPECT_EQ(replies.routes[0], (NetworkRoute{.link = 7,
                                             .destination = *net::IPPrefix::parse("10.8.0.0/16"),
                                             .gateway = std::nullopt,
                                             .metric = 5,
                                             .origin = RouteOrigin::Static}));
}

TEST(NetlinkReplies, RefusesWhatDoesNotFit) {
  struct Case {
    std::string name;
    std::function<void(Datagram&)> build;
    int errno_value;
  };
  // Each case builds a datagram that readReplies must refuse with the given errno. Only EPROTO
  // sets a well-formed reply to another sequence apart from the malformed ones, which all give
  // EBADMSG.
  const std::vector<Case> cases = {
      {"kernel error", [](Datagram& d) { d.error(EEXIST); }, EEXIST},
      {"address of the wrong length",
       [](Datagram& d) {
         // Three destination bytes under AF_INET, where an address takes four.
         nlmsghdr* header = d.route(24);
         const std::array<std::uint8_t, 3> dst{10, 8, 0};
         mnl_attr_put(header, RTA_DST, dst.size(), dst.data());
         d.end();
       },
       EBADMSG},
      {"prefix longer than the family's",
       [](Datagram& d) {
         // An IPv4 prefix length of 33 exceeds the 32 bits of the family.
         d.route(33);
         d.end();
       },
       EBADMSG},
      {"metric of the wrong size",
       [](Datagram& d) {
         nlmsghdr* header = d.route(0);
         // RTA_PRIORITY is written as 16 bits, while the dump test reads the metric from a 32-bit
         // attribute.
         mnl_attr_put_u16(header, RTA_PRIORITY, 5);
         d.end();
       },
       EBADMSG},
      {"message shorter than its fixed header",
       [](Datagram& d) {
         // RTM_NEWLINK with no ifinfomsg after the nlmsghdr, so the message is shorter than its
         // type's fixed header.
         d.message(RTM_NEWLINK);
         d.end();
       },
       EBADMSG},
      {"link name without its end",
       [](Datagram& d) {
         nlmsghdr* header = d.message(RTM_NEWLINK);
         mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg));
         // Four bytes with no terminating NUL, so the name has no end inside its attribute.
         mnl_attr_put(header, IFLA_IFNAME, 4, "eth0");
         d.end();
       },
       EBADMSG},
      {"length beyond the datagram",
       [](Datagram& d) {
         d.route(0);
         d.end();
         // Negative as an int: a reader that trusted it would step outside.
         d.first()->nlmsg_len = 0x80000010U;
       },
       EBADMSG},
      {"length that wraps to zero when padded",
       [](Datagram& d) {
         d.route(0);
         d.end();
         // NLMSG_ALIGN rounds up by adding 3 and masking. In 32 bits, 0xFFFFFFFF plus 3 wraps to
         // 2, and 2 masked down to a multiple of 4 is 0.
         d.first()->nlmsg_len = 0xFFFFFFFFU;
       },
       EBADMSG},
      {"message whose padding lies past the datagram",
       [](Datagram& d) {
         d.route(0);
         d.end();
         // route(0) makes a 28-byte message: a 16-byte nlmsghdr plus a 12-byte rtmsg. Cutting the
         // length to 26 and the datagram by 2 leaves a message that fits, but its aligned length
         // of 28 runs past the end.
         d.first()->nlmsg_len -= 2;
         d.trim(2);
       },
       EBADMSG},
      {"reply to another request",
       [](Datagram& d) {
         // A sequence one above kSequence, in an otherwise valid route.
         d.route(0)->nlmsg_seq = kSequence + 1;
         d.end();
       },
       EPROTO},
  };
  // Each case gets a fresh Datagram and Replies, so no case sees another's bytes or results.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Datagram datagram;
    c.build(datagram);
    netlink::Replies replies;
    auto progress = datagram.read(replies);
    ASSERT_FALSE(progress);
    EXPECT_EQ(progress.error().sysCode(), c.errno_value);
  }
}

TEST(NetlinkReplies, LookupAnswerAndAcknowledgement) {
  Datagram datagram;
  // Flags 0 rather than NLM_F_MULTI make this the single answer to a route lookup, which the
  // reader stores in replies.path rather than replies.routes. error(0) then acknowledges and ends
  // the reply.
  nlmsghdr* header = datagram.route(32, 0);
  const std::array<std::uint8_t, 4> gateway{192, 0, 2, 1};
  mnl_attr_put(header, RTA_GATEWAY, gateway.size(), gateway.data());
  mnl_attr_put_u32(header, RTA_OIF, 2);
  datagram.end();
  datagram.error(0);

  netlink::Replies replies;
  auto progress = datagram.read(replies);
  ASSERT_TRUE(progress) << progress.error().text();
  EXPECT_EQ(*progress, netlink::ReplyProgress::Done);
  ASSERT_TRUE(replies.path);
  EXPECT_EQ(replies.path->link, 2U);
  EXPECT_EQ(replies.path->gateway, net::IPAddress::parse("192.0.2.1"));
  EXPECT_TRUE(replies.routes.empty());
}

}  // namespace
}  // namespace veraro
