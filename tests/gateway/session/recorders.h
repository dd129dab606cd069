// Sinks and session handlers that write down what reaches them.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/session.h"

namespace gwtest {

// A request whose text names the command `opt_id`, as the scripted back end reads it.
inline std::unique_ptr<gw::PlatformRequest> command_request(const std::string& opt_id)
{
    auto r = std::make_unique<gw::PlatformRequest>();
    r->request = "<M Type=\"ComReq\"><C Type=\"C\" OptID=\"" + opt_id + "\"></C></M>";
    return r;
}

class RecordingSink : public gw::VyCmdRspSink {
public:
    struct Outcome {
        int error;
        std::string command;
        std::string response;
        int kind;
        std::thread::id thread;
    };
    int on_response(int error, gw::PlatformRequest& request, int kind) override;
    std::vector<Outcome> outcomes();
    size_t count();

private:
    std::mutex m_;
    std::vector<Outcome> outcomes_;
};

class RecordingHandler : public gw::SessionHandler {
public:
    void on_connect_result(gw::Session& session, int error) override;
    void on_disconnect(gw::Session& session, int error) override;
    void on_notify(gw::Session& session, const gw::SessionNotification& notification) override;
    std::vector<int> connects();
    std::vector<int> disconnects();
    std::vector<std::string> notifications();

private:
    std::mutex m_;
    std::vector<int> connects_;
    std::vector<int> disconnects_;
    std::vector<std::string> notifications_;
};

}  // namespace gwtest
