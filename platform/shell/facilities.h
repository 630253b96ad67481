#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/app.h"

namespace platform::shell {

// The deep-link facility: registers the application as the desktop's handler of the schemes of
// the "deep-link" block (a desktop entry with x-scheme-handler types in the applications
// directory) and keeps the link the program was started with, for the front end.
class DeepLinkFacility final : public Facility {
public:
    std::string_view name() const override { return "deep-link"; }
    Result<void> start(App& app) override;
    bool handle_command(App& app, std::string_view command, Invocation& invocation) override;

    std::vector<std::string> const& schemes() const { return m_schemes; }
    std::vector<std::string> const& current() const { return m_current; }

private:
    std::vector<std::string> m_schemes;
    std::vector<std::string> m_current;  // fixed at start
};

// The desktop entry text that makes `exec_path` the handler of the schemes. Fields are escaped
// as desktop entries require, so any path is safe.
std::string deep_link_desktop_entry(std::string const& product_name, std::string const& exec_path,
                                    std::vector<std::string> const& schemes);

// Process control: "exit" with an optional code, "restart".
class ProcessFacility final : public Facility {
public:
    std::string_view name() const override { return "process"; }
    bool handle_command(App& app, std::string_view command, Invocation& invocation) override;
};

// A facility that is registered for its place in the order but offers no commands yet.
class PlaceholderFacility final : public Facility {
public:
    explicit PlaceholderFacility(std::string name) : m_name(std::move(name)) {}
    std::string_view name() const override { return m_name; }

private:
    std::string m_name;
};

}  // namespace platform::shell
