/*
 * Runs the publisher and the command subscriber against a broker that demands a login, and checks
 * that both get in with the right one and that refusals are logged. SetUp sets the login before
 * starting the broker, then connects a probe that plays the other side: it hears published values
 * and sends commands. After each test the captured log is searched for the password.
 */
#include <gtest/gtest.h>

#include <string>

#include "mqtt_fixture.h"
#include "support/broker.h"
#include "support/log_capture.h"
#include "support/mqtt_probe.h"

namespace tarn::test {
namespace {

const std::string user = "ferry";
const std::string password = "Pw-9f3k!x";
const std::string command_topic = "/devices/boiler_3/controls/temp/on";

class LoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        broker.require_login(user, password);
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(probe.connect(broker.port(), user, password));
        ASSERT_TRUE(probe.subscribe("/devices/#"));
    }
    void TearDown() override {
        for (const auto& line : log.lines()) EXPECT_EQ(line.text.find(password), std::string::npos) << line.text;
        // The right password and the wrong one used below both begin with Pw-, so this one search
        // also catches a rejected password in the log.
        EXPECT_EQ(log.count_containing("Pw-"), 0u);
    }

    // Members are destroyed in reverse order: the workers stop and join their threads first, while
    // the broker and the log capture still exist.
    LogCapture log;
    Broker broker;
    MqttProbe probe;
    WorkerThread publisher;
    WorkerThread subscriber;
};

TEST_F(LoginTest, BothClientsConnectWithTheConfiguredLogin) {
    publisher.queue.push("/devices/boiler_3/controls/temp", "21");
    publisher.start_publisher(broker_config(broker.port(), user, password), 1);
    auto value = probe.wait_for_topic("/devices/boiler_3/controls/temp", 10s);
    ASSERT_TRUE(value) << log.dump();
    EXPECT_EQ(value->payload, "21");
    EXPECT_TRUE(log.has(spdlog::level::debug, "MqttPub::ctor: set username and psw"));

    subscriber.start_subscriber({"/devices/boiler_3/controls/+/on"}, broker.port(), "opc_1", user, password);
    ASSERT_TRUE(log.wait_for("MqttSub: connected OK", 10s)) << log.dump();
    // Being connected does not mean the subscription is in force yet, so the command is repeated
    // every 100 ms until a copy lands in the queue.
    ASSERT_TRUE(eventually([&] {
        probe.publish(command_topic, "22");
        return !subscriber.queue.empty();
    }, 10s, 100ms)) << log.dump();
    msg m;
    ASSERT_TRUE(subscriber.queue.pop(m));
    EXPECT_EQ(m.topic, command_topic);
    EXPECT_EQ(m.value, "22");
    EXPECT_FALSE(log.has_containing("connect err"));
}

TEST_F(LoginTest, WrongPasswordIsReportedByBothClients) {
    const std::string wrong = "Pw-wrong";
    publisher.start_publisher(broker_config(broker.port(), user, wrong), 1);
    publisher.queue.push("/devices/boiler_3/controls/temp", "21");
    subscriber.start_subscriber({"/devices/boiler_3/controls/+/on"}, broker.port(), "opc_1", user, wrong);

    ASSERT_TRUE(log.wait_for("MqttPub: connect err: 5", 10s)) << log.dump();
    ASSERT_TRUE(log.wait_for("MqttSub: connect err: 5", 10s)) << log.dump();
    EXPECT_FALSE(log.has_containing("MqttSub: connected OK"));
}

// Without a login the subscriber is anonymous, which this broker refuses.
TEST_F(LoginTest, SubscriberWithoutLoginIsRefused) {
    subscriber.start_subscriber({"/devices/boiler_3/controls/+/on"}, broker.port(), "opc_1");
    ASSERT_TRUE(log.wait_for("MqttSub: connect err: 5", 10s)) << log.dump();
}

}  // namespace
}  // namespace tarn::test
