// GET /settings keeps its last answer only while the configuration it was made from stands.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/components/restapi/settings_endpoint.hpp"
#include "core/config/corvane_config.hpp"
#include "support/rest_call.hpp"

using namespace corvane;
using testing_support::call_route;

TEST(SettingsEndpoint, AnswersFollowEveryChangeOfTheConfiguration) {
  boost::asio::io_context loop;
  CorvaneConfig config;
  SettingsEndpoint endpoint(loop.get_executor(), config);
  auto get = [&] {
    const auto response = call_route(loop, endpoint, {"GET", ""});
    EXPECT_EQ(response.status, 200);
    return nlohmann::json::parse(response.body)["settings"];
  };
  const auto first = get();
  EXPECT_EQ(get(), first);

  // A change made through the endpoint, one made by a component on the object itself, and a
  // run-time flag: each is seen by the next request.
  auto changed = call_route(loop, endpoint, {"POST", "", {}, {}, R"({"libtorrent": {"max_download_rate": 4321}})"});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(get()["libtorrent"]["max_download_rate"], 4321);
  config.api.http_port = 12345;
  EXPECT_EQ(get()["api"]["http_port"], 12345);
  config.gui_test_mode = true;
  EXPECT_EQ(get()["gui_test_mode"], true);
}
