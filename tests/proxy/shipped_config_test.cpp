// The shipped proxy configurations: the proxy guide shows each one as it is, and
// Debian's HAProxy and nginx accept each form the tests run them in.
#include "files.h"
#include "proxies.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

// text with every line that is not empty indented by four spaces, as a
// Markdown code block shows it.
std::string indented(const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        out += (line.empty() ? "" : "    ") + line + "\n";
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// The exit status of command run by the shell, its output into a file of dir.
int run(const std::string& command, const std::string& dir, std::string& output) {
    int status = system((command + " >'" + dir + "/check.out' 2>&1").c_str());
    output = read_file(dir + "/check.out");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ShippedProxyConfigs, TheProxyGuideShowsEachAsItIs) {
    const std::string readme = read_file(std::string(SOLVANTRIX_SOURCE_DIR) + "/docs/proxy.md");
    for (const char* name : {"haproxy.cfg", "nginx-stream.conf"}) {
        const std::string file = read_file(std::string(SOLVANTRIX_SOURCE_DIR) + "/share/proxy/" + name);
        ASSERT_NE(file, "") << name;
        EXPECT_NE(readme.find("`share/proxy/" + std::string(name) + "`:\n\n" + indented(file) + "\n"),
                  std::string::npos)
            << "docs/proxy.md does not show share/proxy/" << name << " as it is";
    }
}

TEST(ShippedProxyConfigs, HaproxyAndNginxAcceptThem) {
    const std::string dir = make_temp_directory("solvantrix-proxy-configs");
    ASSERT_NE(dir, "");
    std::string output;
    for (bool version1 : {false, true}) {
        write_file(dir + "/haproxy.cfg", "global\n    log stdout format raw local0\n\n" +
                                             shipped_haproxy_config(40001, 40002, version1));
        EXPECT_EQ(run("haproxy -c -q -f '" + dir + "/haproxy.cfg'", dir, output), 0)
            << (version1 ? "version 1: " : "version 2: ") << output;
        // The change to version 1 is the one the file describes, and only that.
        const std::string text = read_file(dir + "/haproxy.cfg");
        EXPECT_EQ(text.find(" send-proxy-v2 ") != std::string::npos, !version1) << text;
        EXPECT_EQ(text.find("\n    tcp-check send \"PROXY UNKNOWN\\r\\n\"\n") != std::string::npos, version1)
            << text;
    }
    write_file(dir + "/nginx.conf", "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
                                    "pid " + dir + "/nginx.pid;\n"
                                    "events {}\n" + shipped_nginx_config(40001, 40002));
    EXPECT_EQ(run("nginx -t -q -p '" + dir + "' -e '" + dir + "/error.log' -c '" + dir + "/nginx.conf'", dir, output),
              0)
        << output;
    std::filesystem::remove_all(dir);
}

}  // namespace
