// The component: five servers on 127.0.0.1 with distinct, remembered ports, stopped at shutdown.
#include <gtest/gtest.h>

#include <set>

#include "core/components/session.hpp"
#include "core/components/socks_servers/socks5_server.hpp"
#include "core/components/socks_servers/socks_servers_component.hpp"
#include "core/utilities/network_utils.hpp"
#include "socks_test_helpers.hpp"

using namespace corvane;
using namespace socks_test;

// Runs the component through a Session's start_components and shutdown rather than calling it
// directly; the null second Session argument is passed as is.
TEST(SocksServersComponent, StartsFiveServersAndStopsThem) {
  boost::asio::io_context loop;
  std::vector<std::unique_ptr<Component>> components;
  components.push_back(std::make_unique<SocksServersComponent>());
  Session session(loop, nullptr, std::move(components));
  await(loop, session.start_components());
  auto* component = session.get_instance<SocksServersComponent>();
  ASSERT_NE(component, nullptr);
  ASSERT_TRUE(component->is_started());

  const auto& ports = component->socks_ports();
  ASSERT_EQ(ports.size(), 5u);
  ASSERT_EQ(component->socks_servers().size(), 5u);
  // Building a set collapses duplicates, so a size of 5 proves no two servers share a port.
  EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 5u);
  // Every chosen port must also be listed in the process-wide NetworkUtils record of ports in use.
  const auto remembered = NetworkUtils::process_instance().ports_in_use();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    EXPECT_EQ(component->socks_servers()[i]->port(), ports[i]);
    EXPECT_NE(std::find(remembered.begin(), remembered.end(), ports[i]), remembered.end());
    // Each one speaks SOCKS5.
    auto socket = await(loop, connect_tcp(ports[i]));
    // The three bytes are a SOCKS5 greeting (version 5, one method, method 0 meaning no
    // authentication); an accepting server replies version 5 and method 0.
    await(loop, send_all(socket, std::string("\x05\x01\x00", 3)));
    EXPECT_EQ(await(loop, read_exactly(socket, 2)).data, std::string("\x05\x00", 2));
  }

  await(loop, session.shutdown());
  // Once shut down, each port must refuse connections, which makes connect_tcp throw system_error.
  for (const int port : ports) EXPECT_THROW(await(loop, connect_tcp(port)), boost::system::system_error);
}
