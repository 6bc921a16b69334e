#pragma once
// The stand-in model hub (stand_in_hub.py) as a test fixture: started on loopback with the
// generated test models, its addresses read once it listens, its faults switched over HTTP.
#include "platform/process.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace larkmoor::test_support {

struct HubTls {
    std::filesystem::path certificate, key;
};

class StandInHub {
public:
    // `models`: a model cache holding both models; `pad_vision` bytes are added to the picture
    // model so that its download takes a while.
    StandInHub(const std::filesystem::path& models, const std::filesystem::path& work, long long pad_vision = 0,
               std::optional<HubTls> tls = std::nullopt) {
        const auto address_file = work / "hub-address.json";
        std::filesystem::remove(address_file);
        process::Command command = {"python3", std::string(LARKMOOR_SOURCE_DIR) + "/tests/support/stand_in_hub.py",
                                    "--models", models.string(), "--address-file", address_file.string(),
                                    "--pad-vision", std::to_string(pad_vision)};
        if (tls) command.insert(command.end(), {"--cert", tls->certificate.string(), "--key", tls->key.string()});
        process::Options options;
        options.stdout_mode = process::Output::discard;
        options.stderr_mode = process::Output::inherit;
        options.end_with_parent = true;
        child_.emplace(process::Child::start(command, options));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(address_file)) {
            if (!child_->running() || std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("the stand-in hub did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto addresses = nlohmann::json::parse(std::ifstream(address_file));
        hub_url_ = addresses["hub"];
        storage_url_ = addresses["storage"];
        foreign_port_ = addresses["foreign_port"];
    }

    const std::string& url() const { return hub_url_; }

    // The port of a server on every interface that only counts what it is asked ("foreign").
    int foreign_port() const { return foreign_port_; }

    // Switches faults (see stand_in_hub.py); plain-HTTP hubs only.
    void control(const nlohmann::json& change) {
        auto answer = client().Post("/_control", change.dump(), "application/json");
        if (!answer || answer->status != 204) throw std::runtime_error("the stand-in hub refused a change");
    }

    // {"sent": {key: bytes}, "starts": {key: [offsets]}, "heads": n, "foreign": n}
    nlohmann::json stats() {
        auto answer = client().Get("/_stats");
        if (!answer || answer->status != 200) throw std::runtime_error("the stand-in hub gave no statistics");
        return nlohmann::json::parse(answer->body);
    }

private:
    httplib::Client client() const {
        httplib::Client c(hub_url_);
        c.set_read_timeout(10);
        return c;
    }
    std::optional<process::Child> child_;
    std::string hub_url_, storage_url_;
    int foreign_port_ = 0;
};

inline constexpr const char* VISION_FILE = "Qdrant/clip-ViT-B-32-vision/model.onnx";
inline constexpr const char* TEXT_FILE = "Qdrant/clip-ViT-B-32-text/model.onnx";
inline constexpr const char* TOKENIZER_FILE = "Qdrant/clip-ViT-B-32-text/tokenizer.json";

}  // namespace larkmoor::test_support
