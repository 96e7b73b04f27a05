// The fleet tool: the fleet file's mistakes with their line numbers, and the
// generated files, which HAProxy itself must accept.
#include "fleet_config.h"
#include "fleet_file.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

static const std::string GOOD =
    "# a fleet\n"
    "listen 198.18.0.2:27312\n"
    "catalogue /var/lib/solvantrix-fleet/database.db\n"
    "hub hub1 198.18.0.11:27312 exporter 198.18.0.11:9312 status http://198.18.0.11/status.xml\n"
    "hub hub2 198.18.0.12:27312   # no exporter, no page\n";

TEST(FleetFile, ReadsHubsAndDefaults) {
    Fleet fleet;
    ASSERT_EQ(parse_fleet(GOOD, fleet), "");
    EXPECT_EQ(fleet.listen.address, "198.18.0.2");
    EXPECT_EQ(fleet.listen.port, 27312);
    ASSERT_EQ(fleet.hubs.size(), 2u);
    EXPECT_EQ(fleet.hubs[0].exporter.port, 9312);
    EXPECT_EQ(fleet.hubs[0].status_url, "http://198.18.0.11/status.xml");
    EXPECT_FALSE(fleet.hubs[1].has_exporter);
    // The id is the name's: moving a line does not move a hub on the ring.
    EXPECT_EQ(fleet.hubs[1].server_id, server_id_for("hub2"));
    EXPECT_NE(fleet.hubs[0].server_id, fleet.hubs[1].server_id);
    Fleet bare;
    ASSERT_EQ(parse_fleet("catalogue c.db\nhub a 10.0.0.1:1 status hubs/a/status.xml\n", bare), "");
    EXPECT_EQ(bare.hubs[0].status_url, "hubs/a/status.xml");
    EXPECT_EQ(bare.listen.address, "0.0.0.0");
    EXPECT_EQ(bare.listen.port, 27312);
    Fleet remote;
    ASSERT_EQ(parse_fleet("catalogue c.db\nhub a 10.0.0.1:1 ssh root@hub-a.example catalogue /var/lib/h/database.db\n"
                          "hub b 10.0.0.2:1 catalogue /srv/b.db\n",
                          remote),
              "");
    EXPECT_EQ(remote.hubs[0].ssh_destination, "root@hub-a.example");
    EXPECT_EQ(remote.hubs[0].catalogue_path, "/var/lib/h/database.db");
    EXPECT_EQ(remote.hubs[1].ssh_destination, "");
}

TEST(FleetFile, MistakesNameTheirLine) {
    const std::string head = "catalogue c.db\n";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {head + "hbu a 10.0.0.1:1\n", "2: unknown keyword \"hbu\" (listen, catalogue, prometheus, peer or hub)"},
        {head + "prometheus\n", "2: prometheus needs the one IPv4 ADDRESS it scrapes from"},
        {head + "prometheus prom.example\n", "2: prometheus needs the one IPv4 ADDRESS it scrapes from"},
        {head + "prometheus 10.0.0.1:9090\n", "2: prometheus needs the one IPv4 ADDRESS it scrapes from"},
        {head + "prometheus 10.0.0.1\nprometheus 10.0.0.2\n", "3: prometheus given twice"},
        {head + "hub a\n", "2: hub needs a name and ADDRESS:PORT"},
        {head + "hub a 10.0.0.1\n", "2: \"10.0.0.1\" is not an IPv4 ADDRESS:PORT"},
        {head + "hub a 10.0.0.1:65536\n", "2: \"10.0.0.1:65536\" is not an IPv4 ADDRESS:PORT"},
        {head + "hub a host.example:1\n", "2: \"host.example:1\" is not an IPv4 ADDRESS:PORT"},
        {head + "hub a/b 10.0.0.1:1\n", "2: hub name \"a/b\" is not 1 to 32 letters, digits, - or _"},
        {head + "hub a 10.0.0.1:1 exporter\n", "2: exporter needs a value"},
        {head + "hub a 10.0.0.1:1 weight 3\n", "2: unknown hub setting \"weight\" (exporter, status, catalogue, control or ssh)"},
        {head + "hub a 10.0.0.1:1 catalogue /srv/a.db ssh -oProxyCommand=x\n",
         "2: ssh \"-oProxyCommand=x\" is not [USER@]HOST of letters, digits, '.', '-' and '_'"},
        {head + "hub a 10.0.0.1:1 catalogue /srv/a.db ssh root@h;x\n",
         "2: ssh \"root@h;x\" is not [USER@]HOST of letters, digits, '.', '-' and '_'"},
        {head + "hub a 10.0.0.1:1 catalogue /srv/a.db ssh a@b@c\n",
         "2: ssh \"a@b@c\" is not [USER@]HOST of letters, digits, '.', '-' and '_'"},
        {head + "hub a 10.0.0.1:1 catalogue /srv/a.db ssh @c\n",
         "2: ssh \"@c\" is not [USER@]HOST of letters, digits, '.', '-' and '_'"},
        {head + "hub a 10.0.0.1:1 ssh root@10.0.0.1\n", "2: ssh needs the catalogue's absolute path on that machine"},
        {head + "hub a 10.0.0.1:1 ssh root@10.0.0.1 catalogue a.db\n",
         "2: ssh needs the catalogue's absolute path on that machine"},
        {head + "hub a 10.0.0.1:1 status ftp://x/status.xml\n",
         "2: status \"ftp://x/status.xml\" is not a plain http:// or https:// URL or a relative path"},
        {head + "hub a 10.0.0.1:1 status //x/status.xml\n",
         "2: status \"//x/status.xml\" is not a plain http:// or https:// URL or a relative path"},
        {head + "hub a 10.0.0.1:1 status http://x/\"s\n", "2: status \"http://x/\"s\" is not a plain http:// or https:// URL or a relative path"},
        {head + "hub a 10.0.0.1:1 status http://x/a status http://x/b\n", "2: status given twice"},
        {head + "\n# fine\nhub a 10.0.0.1:1\nhub a 10.0.0.2:1\n", "5: a second hub named a"},
        {head + "hub a 10.0.0.1:1\nhub b 10.0.0.1:1\n", "3: a second hub at 10.0.0.1:1"},
        {head + "listen 0.0.0.0:1\nlisten 0.0.0.0:2\nhub a 10.0.0.1:1\n", "3: listen given twice"},
        {head + "catalogue d.db\n", "2: catalogue given twice"},
        {head + "peer p1\n", "2: peer needs a name and ADDRESS:PORT"},
        {head + "peer p1 10.0.0.1:1\npeer p1 10.0.0.2:1\nhub a 10.0.0.1:1\n", "3: a second peer named p1"},
        {head + "peer p1 203.0.113.5:27390\nhub a 10.0.0.1:1\n",
         "2: peer p1 at 203.0.113.5: the peers' port is unencrypted; give it a private address (10/8, 172.16/12, "
         "192.168/16)"},
        {head + "peer p1 172.32.0.1:27390\nhub a 10.0.0.1:1\n",
         "2: peer p1 at 172.32.0.1: the peers' port is unencrypted; give it a private address (10/8, 172.16/12, "
         "192.168/16)"},
        {head + "hub a 10.0.0.1:1 catalogue /srv/a\x01b.db\n",
         "2: catalogue path \"/srv/a\x01b.db\" has a control character, a quote or a backslash"},
        {head + "hub a 10.0.0.1:1 catalogue /srv/a\"b.db\n",
         "2: catalogue path \"/srv/a\"b.db\" has a control character, a quote or a backslash"},
        {"catalogue /srv/a\x7f.db\nhub a 10.0.0.1:1\n", "1: catalogue needs one PATH"},
        {"hub a 10.0.0.1:1\n", "0: no catalogue line"},
        {head, "0: no hub line"},
    };
    for (const Case& c : cases) {
        Fleet fleet;
        EXPECT_EQ(parse_fleet(c.text, fleet), c.error) << c.text;
    }
}

TEST(FleetConfig, CrosslinksTheProxyCanFollow) {
    struct Case {
        Crosslink link;
        bool routable;
        std::string reason;
        std::string key;
    } cases[] = {
        {{"ABCD12345", "WXYZ67890"}, true, "", "WXYZ67890"},
        {{"ABCD12345", "short"}, true, "", "short"},
        {{"abcd12345", "WXYZ67890"}, false, "no client can send the code \"abcd12345\"", "WXYZ67890"},
        {{"ABCD1234", "WXYZ67890"}, false, "no client can send the code \"ABCD1234\"", "WXYZ67890"},
        // The hub holds these as games too: the proxy must place them as one.
        {{"ABCD12345", ""}, true, "", "~"},
        {{"ABCD12345", "WX YZ"}, true, "", "~575820595A"},
        {{"ABCD12345", "a#b"}, true, "", "~612362"},
        {{"ABCD12345", "~41"}, true, "", "~7E3431"},
        {{"ABCD12345", "\t\x7f"}, true, "", "~097F"},
    };
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_EQ(crosslink_routable(c.link, reason), c.routable) << c.link.from << " " << c.link.to;
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(game_key(c.link.to), c.key) << c.link.to;
    }
    EXPECT_EQ(crosslink_map({{"ABCD12345", "WXYZ67890"}, {"EMPT00001", ""}, {"EMPT00002", ""}, {"LINK00001", "WXYZ67890"}}),
              "# The catalogue's crosslinks: a code as clients send it, then its game.\n"
              "ABCD12345 WXYZ67890\n"
              "EMPT00001 ~\n"
              "EMPT00002 ~\n"
              "LINK00001 WXYZ67890\n");
}

TEST(FleetConfig, DashboardAndPrometheusFiles) {
    Fleet fleet;
    ASSERT_EQ(parse_fleet(GOOD, fleet), "");
    EXPECT_EQ(fleet_json(fleet),
              "{\n  \"hubs\": [\n"
              "    {\"name\": \"hub1\", \"status\": \"http://198.18.0.11/status.xml\"}\n"
              "  ]\n}\n");
    EXPECT_EQ(prometheus_scrape_config(fleet),
              "# The exporters of the fleet's hubs, one target each, labelled with the\n"
              "# hub's name. Generated by solvantrix-hub-fleet; include it under\n"
              "# scrape_configs: in prometheus.yml.\n"
              "- job_name: solvantrix-hub\n"
              "  scrape_interval: 15s\n"
              "  # About 720 samples a scrape with the exporter's default --max-games\n"
              "  # and --max-groups; a scrape over the limit fails (up == 0).\n"
              "  sample_limit: 2000\n"
              "  static_configs:\n"
              "    - targets: ['198.18.0.11:9312']\n"
              "      labels:\n"
              "        hub: 'hub1'\n");
}

// The fleet file says where each exporter listens and which Prometheus
// scrapes it; the drop-in for the hub's machine says the same to systemd.
TEST(FleetConfig, ExporterDropInFromTheFleetFile) {
    Fleet fleet;
    ASSERT_EQ(parse_fleet(GOOD + "prometheus 198.18.0.2\n", fleet), "");
    EXPECT_EQ(exporter_drop_in(fleet, fleet.hubs[0], "/etc/solvantrix-hub/fleet.conf", "/usr/bin/solvantrix-hub-exporter"),
              "# The exporter of hub hub1 as /etc/solvantrix-hub/fleet.conf has it: listening on\n"
              "# 198.18.0.11:9312 and answering the fleet's Prometheus at 198.18.0.2.\n"
              "# Generated by solvantrix-hub-fleet. On hub1's machine, install it as\n"
              "# /etc/systemd/system/solvantrix-hub-exporter.service.d/fleet.conf, then run\n"
              "# systemctl daemon-reload && systemctl restart solvantrix-hub-exporter.\n"
              "[Service]\n"
              "ExecStart=\n"
              "ExecStart=/usr/bin/solvantrix-hub-exporter --listen 198.18.0.11:9312 --status "
              "/run/solvantrix-hub-exporter/www/status.xml --control /run/solvantrix-hub/control.sock\n"
              "IPAddressAllow=198.18.0.2\n");
}

static std::string temp_dir() {
    char name[] = "/tmp/fleet-tool-test.XXXXXX";
    return mkdtemp(name);
}

// Debian's HAProxy accepts the generated configuration, for one proxy and
// for a pair sharing their tables.
TEST(FleetConfig, HaproxyAcceptsTheConfiguration) {
    std::string dir = temp_dir();
    std::ofstream(dir + "/crosslinks.map") << crosslink_map({{"ABCD12345", "WXYZ67890"}, {"EMPT00001", ""}, {"EMPT00002", "a b"}});
    std::ofstream(dir + "/banned.acl") << banned_acl({"198.51.100.0/24", "203.0.113.9/32"});
    Fleet lone, pair;
    ASSERT_EQ(parse_fleet(GOOD, lone), "");
    ASSERT_EQ(parse_fleet(GOOD + "peer proxy1 198.18.0.2:27390\npeer proxy2 198.18.0.4:27390\n", pair), "");
    Fleet private_peers;
    EXPECT_EQ(parse_fleet(GOOD + "peer a 10.1.2.3:1\npeer b 172.31.0.1:1\npeer c 192.168.0.1:1\npeer d 127.0.0.2:1\n",
                          private_peers),
              "");
    for (const auto& [fleet, peer] : {std::pair{lone, std::string(LONE_PEER_NAME)}, std::pair{pair, std::string("proxy2")}}) {
        std::string text = haproxy_config(fleet, {"fleet.conf", dir + "/crosslinks.map", dir + "/banned.acl", dir, peer});
        EXPECT_NE(text.find("    localpeer " + peer + "\n"), std::string::npos);
        EXPECT_NE(text.find("    server hub2 198.18.0.12:27312 id " + std::to_string(server_id_for("hub2")) +
                            " send-proxy-v2 check check-send-proxy inter 1s fall 3 rise 2 on-marked-down shutdown-sessions\n"),
                  std::string::npos);
        std::ofstream(dir + "/haproxy.cfg") << text;
        std::string command = "haproxy -c -q -f " + dir + "/haproxy.cfg";
        EXPECT_EQ(system(command.c_str()), 0) << text;
    }
    std::string cleanup = "rm -rf " + dir;
    ASSERT_EQ(system(cleanup.c_str()), 0);
}

static std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The shipped files are what the tool makes of the shipped fleet file, so
// the commented configuration an operator reads is the one that runs.
TEST(FleetConfig, ShippedFilesAreGenerated) {
    std::string share = std::string(SOLVANTRIX_SOURCE_DIR) + "/share/fleet/";
    Fleet fleet;
    ASSERT_EQ(parse_fleet(file_text(share + "fleet.conf"), fleet), "");
    ConfigPaths paths{"/etc/solvantrix-hub/fleet.conf", "/etc/haproxy/solvantrix-fleet/crosslinks.map",
                      "/etc/haproxy/solvantrix-fleet/banned.acl", "/run/haproxy", LONE_PEER_NAME};
    EXPECT_EQ(file_text(share + "haproxy.cfg"), haproxy_config(fleet, paths));
    EXPECT_EQ(file_text(share + "prometheus.yml"), prometheus_scrape_config(fleet));
    EXPECT_EQ(file_text(share + "fleet.json"), fleet_json(fleet));
}
