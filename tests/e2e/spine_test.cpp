// The real hub binary: start-up, shutdown by signal, admission.
#include "hub_process.h"
#include "test_client.h"

#include <csignal>
#include <gtest/gtest.h>

TEST(Spine, SigtermShutsDownInOrder) {
    HubProcess hub;
    ASSERT_EQ(hub.start(), "");
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(), 0);
    EXPECT_EQ(hub.log(), "Listening for Connections on TCP Port 27312.\n"
                         "Shutting down... please wait.\n"
                         "Shutdown complete.\n");
}
