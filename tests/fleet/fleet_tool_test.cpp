// The fleet tool: the fleet file's mistakes with their line numbers, and the
// generated files, which HAProxy itself must accept.
#include "fleet_config.h"
#include "fleet_file.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Several tests append lines to this text, so it has to end in a newline. The two hubs differ on
// purpose: hub1 has an exporter and a status page, while hub2 has neither and ends in a comment,
// so one parse shows both the settings and their absence.
static const std::string GOOD =
    "# a fleet\n"
    "listen 198.18.0.2:27312\n"
    "catalogue /var/lib/solvantrix-fleet/database.db\n"
    "hub hub1 198.18.0.11:27312 exporter 198.18.0.11:9312 status http://198.18.0.11/status.xml\n"
    "hub hub2 198.18.0.12:27312   # no exporter, no page\n";

TEST(FleetFile, ReadsHubsAndDefaults) {
    Fleet fleet;
    // An empty result is success; a mistake comes back as text of the form "LINE: reason". ASSERT
    // rather than EXPECT, because the checks below index fleet.hubs and would read past its end
    // after a failed parse.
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
    // Here ssh stands before catalogue on hub a's line, yet the line is accepted. The rule that
    // ssh needs an absolute catalogue path can therefore be judged only once the whole hub line
    // has been read, not when the word ssh is met.
    Fleet remote;
    ASSERT_EQ(parse_fleet("catalogue c.db\nhub a 10.0.0.1:1 ssh root@hub-a.example catalogue /var/lib/h/database.db\n"
                          "hub b 10.0.0.2:1 catalogue /srv/b.db\n",
                          remote),
              "");
    EXPECT_EQ(remote.hubs[0].ssh_destination, "root@hub-a.example");
    EXPECT_EQ(remote.hubs[0].catalogue_path, "/var/lib/h/database.db");
    // Hub b has a catalogue but no ssh setting: an empty destination is how a hub whose catalogue
    // is a file on this machine is told from one reached over ssh.
    EXPECT_EQ(remote.hubs[1].ssh_destination, "");
}

TEST(FleetFile, MistakesNameTheirLine) {
    const std::string head = "catalogue c.db\n";
    // Mistakes of the file as a whole, such as no hub line, carry the number 0. A mistake in a
    // line wins over them: a second catalogue line is reported at 2 although that text has no hub
    // either. A cpus and threads mismatch is reported at the cpus line whichever comes first, so
    // "cpus 0,2" then "threads 3" gives 2, not 3. Numbers with a leading zero, such as 04 or 06,
    // are refused rather than read as 4 or 6.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {head + "hbu a 10.0.0.1:1\n", "2: unknown keyword \"hbu\" (listen, catalogue, prometheus, threads, cpus, peer or hub)"},
        {head + "threads 0\n", "2: threads needs one number of HAProxy's threads, 1 to 64"},
        {head + "threads 65\n", "2: threads needs one number of HAProxy's threads, 1 to 64"},
        {head + "threads 100\n", "2: threads needs one number of HAProxy's threads, 1 to 64"},
        {head + "threads 04\n", "2: threads needs one number of HAProxy's threads, 1 to 64"},
        {head + "threads -4\n", "2: threads needs one number of HAProxy's threads, 1 to 64"},
        {head + "threads four\n", "2: threads needs one number of HAProxy's threads, 1 to 64"},
        {head + "threads 4x\n", "2: threads needs one number of HAProxy's threads, 1 to 64"},
        {head + "threads\n", "2: threads needs one number of HAProxy's threads, 1 to 64"},
        {head + "threads 4 8\n", "2: threads needs one number of HAProxy's threads, 1 to 64"},
        {head + "threads 4\nthreads 4\nhub a 10.0.0.1:1\n", "3: threads given twice"},
        {head + "cpus\n", "2: cpus needs one list of CPUs in rising order, such as 6-11 or 0,2,4-7, at most 64"},
        {head + "cpus 6,\n", "2: cpus needs one list of CPUs in rising order, such as 6-11 or 0,2,4-7, at most 64"},
        {head + "cpus ,6\n", "2: cpus needs one list of CPUs in rising order, such as 6-11 or 0,2,4-7, at most 64"},
        {head + "cpus 6-\n", "2: cpus needs one list of CPUs in rising order, such as 6-11 or 0,2,4-7, at most 64"},
        {head + "cpus -6\n", "2: cpus needs one list of CPUs in rising order, such as 6-11 or 0,2,4-7, at most 64"},
        {head + "cpus 11-6\n", "2: cpus needs one list of CPUs in rising order, such as 6-11 or 0,2,4-7, at most 64"},
        {head + "cpus 6,6\n", "2: cpus needs one list of CPUs in rising order, such as 6-11 or 0,2,4-7, at most 64"},
        {head + "cpus 7,6\n", "2: cpus needs one list of CPUs in rising order, such as 6-11 or 0,2,4-7, at most 64"},
        {head + "cpus 06\n", "2: cpus needs one list of CPUs in rising order, such as 6-11 or 0,2,4-7, at most 64"},
        {head + "cpus 6-11,8\n", "2: cpus needs one list of CPUs in rising order, such as 6-11 or 0,2,4-7, at most 64"},
        {head + "cpus six\n", "2: cpus needs one list of CPUs in rising order, such as 6-11 or 0,2,4-7, at most 64"},
        {head + "cpus 0-64\n", "2: cpus needs one list of CPUs in rising order, such as 6-11 or 0,2,4-7, at most 64"},
        {head + "cpus 6 7\n", "2: cpus needs one list of CPUs in rising order, such as 6-11 or 0,2,4-7, at most 64"},
        {head + "cpus 6-11\ncpus 6-11\nhub a 10.0.0.1:1\n", "3: cpus given twice"},
        {head + "threads 4\ncpus 6-11\nhub a 10.0.0.1:1\n", "3: cpus names 6 CPUs for 4 threads; name one for each thread"},
        {head + "cpus 0,2\nthreads 3\nhub a 10.0.0.1:1\n", "2: cpus names 2 CPUs for 3 threads; name one for each thread"},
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
    // A fresh Fleet for each case, so nothing that an earlier, half-read text left behind can
    // cause or hide a "given twice".
    for (const Case& c : cases) {
        Fleet fleet;
        EXPECT_EQ(parse_fleet(c.text, fleet), c.error) << c.text;
    }
}

// HAProxy's threads: the fleet file's threads line, or 4 without one, as
// the one nbthread line of the global section; with a cpus line, a thread
// for each CPU it names (unless the threads line agrees already), each bound
// to its CPU by the one cpu-map line.
TEST(FleetConfig, ThreadsAndCpusLinesMakeNbthreadAndCpuMap) {
    // The comment that stands between nbthread and cpu-map when there is a cpus line. It is part
    // of the expected text, so a configuration without a cpus line must not have it either.
    const std::string bound = "    # Each thread on a CPU of its own (the fleet file's cpus line): a thread\n"
                              "    # that the kernel moves between CPUs holds up the relays it carries.\n";
    // The number of threads comes from counting the CPUs: 6-11 is 11 - 6 + 1 = 6 threads, bound as
    // 1-6. "0,2,4-5" names four CPUs (0, 2, 4 and 5), which agrees with "threads 4"; its commas
    // become the spaces that separate CPU sets in HAProxy's cpu-map.
    struct Case {
        std::string lines;
        std::string global;
    } cases[] = {
        {"", "    nbthread 4\n"},
        {"threads 1\n", "    nbthread 1\n"},
        {"threads 7   # HAProxy's cores\n", "    nbthread 7\n"},
        {"threads 64\n", "    nbthread 64\n"},
        {"cpus 6-11\n", "    nbthread 6\n" + bound + "    cpu-map auto:1/1-6 6-11\n"},
        {"threads 4\ncpus 0,2,4-5\n", "    nbthread 4\n" + bound + "    cpu-map auto:1/1-4 0 2 4-5\n"},
        {"cpus 3\n", "    nbthread 1\n" + bound + "    cpu-map auto:1/1-1 3\n"},
    };
    for (const Case& c : cases) {
        Fleet fleet;
        ASSERT_EQ(parse_fleet(GOOD + c.lines, fleet), "") << c.lines;
        // The strings are, in order, the fleet file, the crosslink map, the ban list, the run
        // directory and this proxy's peer name. They are only written into the text here; none of
        // the files has to exist until HAProxy reads the configuration.
        std::string text = haproxy_config(fleet, {"fleet.conf", "crosslinks.map", "banned.acl", "/run/haproxy", "p1"});
        // The search includes the line before and the line after the expected block, so anything
        // extra between them, such as a cpu-map for a fleet without a cpus line, makes it fail.
        EXPECT_NE(text.find("    # limit in a storm; without the limit it has not.\n" + c.global +
                            "    # The listening sockets pass from the old worker to the new one, so no\n"),
                  std::string::npos)
            << text;
        // The first and the last occurrence being the same place means that the word stands there
        // once. This covers comments in the generated text too: one that mentions nbthread fails
        // here.
        EXPECT_EQ(text.find("nbthread"), text.rfind("nbthread")) << text;
        bool mapped = c.global.find("cpu-map") != std::string::npos;
        // Presence is checked apart from uniqueness, because the comparison of find and rfind
        // below also holds when both find nothing.
        EXPECT_EQ(text.find("cpu-map") != std::string::npos, mapped) << text;
        EXPECT_EQ(text.find("cpu-map"), text.rfind("cpu-map")) << text;
    }
}

// Two separate questions are asked of each link: whether a client can send its code at all, and
// under which key its game is placed. The key does not depend on the first answer, so an
// unroutable link still has one.
TEST(FleetConfig, CrosslinksTheProxyCanFollow) {
    // Only the code is held to the form clients send: "short" is accepted as a game, while a
    // lower-case code or one of eight characters is not accepted as a code. A game that cannot
    // stand in the map as it is becomes "~" and the hex of its bytes, so "WX YZ" gives ~ 57 58 20
    // 59 5A. "~41" is written in hex itself; left alone, it would share a key with a game whose
    // escaped form is ~41.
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
        // The reason has to stay empty for a routable link, which the comparison below checks
        // along with the wording for the others.
        EXPECT_EQ(crosslink_routable(c.link, reason), c.routable) << c.link.from << " " << c.link.to;
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(game_key(c.link.to), c.key) << c.link.to;
    }
    // An empty game is written as "~" because a map line needs a value after its key. EMPT00001
    // and EMPT00002 get the same value, and so do the two codes for WXYZ67890: codes that lead to
    // one game must be placed alike.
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
    // hub2 has no status page and is left out altogether, not listed with an empty one. The entry
    // that is then last has no comma after it, as JSON demands.
    EXPECT_EQ(fleet_json(fleet),
              "{\n  \"hubs\": [\n"
              "    {\"name\": \"hub1\", \"status\": \"http://198.18.0.11/status.xml\"}\n"
              "  ]\n}\n");
    // hub2 has no exporter, so it yields no target. The hub label is what ties the samples to a
    // name from the fleet file, since the target itself is only an address. The text is compared
    // byte for byte, indentation included, as YAML gives the indentation meaning.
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
    // The prometheus line is appended here because the drop-in needs the address it names: it ends
    // up in the heading and in IPAddressAllow.
    ASSERT_EQ(parse_fleet(GOOD + "prometheus 198.18.0.2\n", fleet), "");
    // The empty ExecStart= clears the command of the unit that the drop-in extends; without it
    // systemd would see two commands and refuse them for an ordinary service. The two paths passed
    // in are used as text only: the first is named in the heading, the second is the program that
    // is started.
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
    // mkdtemp writes the name it chose over the X's, so this has to be an array that can be
    // changed and not a pointer to a literal. The result is copied into the returned string before
    // the array goes away. The caller removes the directory.
    char name[] = "/tmp/fleet-tool-test.XXXXXX";
    return mkdtemp(name);
}

// Debian's HAProxy accepts the generated configuration, for one proxy and
// for a pair sharing their tables.
TEST(FleetConfig, HaproxyAcceptsTheConfiguration) {
    std::string dir = temp_dir();
    // HAProxy loads the map and the ban list while it checks the configuration, so both must be
    // there first. The games are a plain one, an empty one and one with a space, so that HAProxy
    // itself reads both escaped forms. Each unnamed stream closes at the end of its statement,
    // which puts the bytes into the file before the next step.
    std::ofstream(dir + "/crosslinks.map") << crosslink_map({{"ABCD12345", "WXYZ67890"}, {"EMPT00001", ""}, {"EMPT00002", "a b"}});
    std::ofstream(dir + "/banned.acl") << banned_acl({"198.51.100.0/24", "203.0.113.9/32"});
    Fleet lone, pair;
    ASSERT_EQ(parse_fleet(GOOD, lone), "");
    ASSERT_EQ(parse_fleet(GOOD + "peer proxy1 198.18.0.2:27390\npeer proxy2 198.18.0.4:27390\n", pair), "");
    Fleet private_peers;
    EXPECT_EQ(parse_fleet(GOOD + "peer a 10.1.2.3:1\npeer b 172.31.0.1:1\npeer c 192.168.0.1:1\npeer d 127.0.0.2:1\n",
                          private_peers),
              "");
    // A fleet without peer lines takes the fixed name LONE_PEER_NAME. The pair is generated as its
    // second machine, proxy2, so a generator that took the first peer for the local one would fail
    // below.
    for (const auto& [fleet, peer] : {std::pair{lone, std::string(LONE_PEER_NAME)}, std::pair{pair, std::string("proxy2")}}) {
        std::string text = haproxy_config(fleet, {"fleet.conf", dir + "/crosslinks.map", dir + "/banned.acl", dir, peer});
        EXPECT_NE(text.find("    localpeer " + peer + "\n"), std::string::npos);
        // The id is worked out here from the name alone, so it does not follow the hub's place in
        // the file. The checks send the PROXY header just as the players' connections do. With
        // inter 1s and fall 3, a hub is marked down after three failed checks a second apart, and
        // its sessions are then closed.
        EXPECT_NE(text.find("    server hub2 198.18.0.12:27312 id " + std::to_string(server_id_for("hub2")) +
                            " send-proxy-v2 check check-send-proxy inter 1s fall 3 rise 2 on-marked-down shutdown-sessions\n"),
                  std::string::npos);
        std::ofstream(dir + "/haproxy.cfg") << text;
        // The option -c only checks the configuration and starts nothing; -q keeps the check
        // quiet. The name is looked up in PATH, so a machine without haproxy fails this test, as
        // the shell then exits with 127.
        std::string command = "haproxy -c -q -f " + dir + "/haproxy.cfg";
        EXPECT_EQ(system(command.c_str()), 0) << text;
    }
    std::string cleanup = "rm -rf " + dir;
    ASSERT_EQ(system(cleanup.c_str()), 0);
}

// A fleet of COUNT hubs on loopback addresses of this test's own, with two
// peers there too, so that a real HAProxy can start with it.
static Fleet loopback_fleet(int count) {
    std::string text = "listen 127.0.28.1:27312\ncatalogue c.db\npeer p1 127.0.28.1:27390\npeer p2 127.0.28.2:27390\n";
    for (int i = 1; i <= count; ++i)
        text += "hub hub" + std::to_string(i) + " 127.0.28." + std::to_string(10 + i) + ":27312\n";
    Fleet fleet;
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // one.
    EXPECT_EQ(parse_fleet(text, fleet), "");
    return fleet;
}

// Each hub holds 1024 users and as many connections it is turning away or
// waiting on: the proxy must let all of them through, and find the
// descriptors for two sockets each.
TEST(FleetConfig, ConnectionLimitsGrowWithTheHubs) {
    // For three hubs: 3 x 2048 = 6144 for the players, plus 64 = 6208 in all, and twice that,
    // 12416, in descriptors. The table by address has 20480 entries in the small fleets and
    // follows the players' limit once that is larger, as with 12 x 2048 = 24576.
    struct Case {
        int hubs;
        size_t frontend, global, descriptors, per_address;
    } cases[] = {
        {1, 2048, 2112, 4224, 20480},
        {3, 6144, 6208, 12416, 20480},
        {12, 24576, 24640, 49280, 24576},
    };
    for (const Case& c : cases) {
        ProxyLimits limits = proxy_limits(static_cast<size_t>(c.hubs));
        EXPECT_EQ(limits.frontend_maxconn, c.frontend) << c.hubs;
        EXPECT_EQ(limits.global_maxconn, c.global) << c.hubs;
        EXPECT_EQ(limits.descriptors, c.descriptors) << c.hubs;
        EXPECT_EQ(limits.per_address_entries, c.per_address) << c.hubs;
        // The peer name has to be one that loopback_fleet declares; p1 is the one at the listening
        // address.
        std::string text = haproxy_config(loopback_fleet(c.hubs), {"fleet.conf", "crosslinks.map", "banned.acl", "/run/haproxy", "p1"});
        std::string n = std::to_string(c.hubs);
        // The numbers also stand in the generated comments, so the search takes those lines in
        // with the setting. The blank line and "defaults" at the end show that maxconn is the last
        // line of the global section.
        EXPECT_NE(text.find("    localpeer p1\n"
                            "    # The players' frontend below, and room for this socket and the peers.\n"
                            "    # Two descriptors a connection, the client's and the hub's: HAProxy\n"
                            "    # raises its own open-file limit from this number (started as root, as\n"
                            "    # Debian's unit does) to more than " + std::to_string(c.descriptors) + ".\n"
                            "    maxconn " + std::to_string(c.global) + "\n"
                            "\n"
                            "defaults\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("    bind 127.0.28.1:27312\n"
                            "    # The most the hubs hold open, " + n + " x 2048: each hub's 1024 users and as many\n"
                            "    # connections that it turns away or that wait for their header.\n"
                            "    maxconn " + std::to_string(c.frontend) + "\n"
                            "    # How long the proxy waits"),
                  std::string::npos)
            << text;
        // The size is a number of entries, one for each client address, and conn_cur counts the
        // connections that address has open.
        EXPECT_NE(text.find("backend per_address\n"
                            "    stick-table type ip size " + std::to_string(c.per_address) + " expire 10m store conn_cur\n"
                            "\n"
                            "backend hubs\n"),
                  std::string::npos)
            << text;
    }
}

// The soft open-file limit of a running process, or 0.
static long soft_open_files(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    // The line holds a name, the soft limit, the hard limit and a unit. "Max open files" is 14
    // characters, so strtol starts after it, skips the blanks and stops at the end of the first
    // number, the soft limit. A process that is gone has no such file, the loop does not run, and
    // the caller gets 0.
    while (std::getline(in, line))
        if (line.rfind("Max open files", 0) == 0) return strtol(line.c_str() + 14, nullptr, 10);
    return 0;
}

static pid_t first_child(pid_t pid) {
    // The kernel lists here the children that the process's main thread started. With no child
    // yet, or no such process, nothing is read and the 0 stands, which the caller takes as "not
    // yet".
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    long child = 0;
    in >> child;
    return static_cast<pid_t>(child);
}

// Started with the usual soft limit of 1024, HAProxy's worker raises its
// own to what the generated maxconn needs, as it does under Debian's unit
// (whose hard limit is far higher): no drop-in is needed for it.
TEST(FleetConfig, HaproxyTakesTheDescriptorsItsMaxconnNeeds) {
    Fleet fleet = loopback_fleet(3);
    ProxyLimits limits = proxy_limits(3);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The worker can raise its soft limit no further than the hard one. The 100 leaves room over
    // the bare number, as the worker has to end up above it; a machine that does not allow that
    // many skips the test instead of failing it.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limits.descriptors + 100)
        GTEST_SKIP() << "the hard open-file limit, " << limit.rlim_max << ", is below the " << limits.descriptors
                     << " descriptors of three hubs";
    std::string dir = temp_dir();
    // Empty, but written all the same: the configuration names the file, and HAProxy does not
    // start without it.
    std::ofstream(dir + "/crosslinks.map") << crosslink_map({});
    std::ofstream(dir + "/banned.acl") << "";
    std::ofstream(dir + "/haproxy.cfg") << haproxy_config(fleet, {"fleet.conf", dir + "/crosslinks.map", dir + "/banned.acl", dir, "p1"});
    pid_t master = fork();
    ASSERT_GE(master, 0);
    if (master == 0) {
        // The limit is lowered in the child alone, so the test program keeps its own. The hard
        // limit stays as it was, and exec passes both on to HAProxy.
        rlimit low = limit;
        low.rlim_cur = 1024;
        setrlimit(RLIMIT_NOFILE, &low);
        int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        dup2(quiet, 2);
        // With -W the process started here is the master, which forks the worker; that is why the
        // loop below looks for a child. It stays in the foreground, so the pid from fork remains
        // the one to signal and to wait for.
        execlp("haproxy", "haproxy", "-W", "-f", (dir + "/haproxy.cfg").c_str(), static_cast<char*>(nullptr));
        // Reached only if haproxy could not be started. _exit leaves out the exit handlers and
        // buffered output copied from the parent, which would otherwise run or appear twice.
        _exit(127);
    }
    long worker_limit = 0;
    // Until the worker has started and set its limit, for at most 5 s.
    for (int i = 0; i < 500 && worker_limit <= static_cast<long>(limits.descriptors); ++i) {
        // Asked again on each round, since the worker may not exist yet, or may exist and still
        // have the 1024 it inherited. For three hubs the loop goes on until the limit is above
        // 12416.
        pid_t worker = first_child(master);
        if (worker > 0) worker_limit = soft_open_files(worker);
        usleep(10000);
    }
    // The master stops its worker when it gets SIGTERM. Waiting for it comes before the checks and
    // the cleanup, so neither a process nor an open file is left when the directory is removed.
    kill(master, SIGTERM);
    int status = 0;
    waitpid(master, &status, 0);
    EXPECT_GT(worker_limit, static_cast<long>(limits.descriptors));
    std::string cleanup = "rm -rf " + dir;
    ASSERT_EQ(system(cleanup.c_str()), 0);
}

static std::string file_text(const std::string& path) {
    // Read as binary, so the comparison is of the exact bytes. A file that cannot be opened gives
    // an empty string, which then differs from the generated text.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The shipped files are what the tool makes of the shipped fleet file, so
// the commented configuration an operator reads is the one that runs.
TEST(FleetConfig, ShippedFilesAreGenerated) {
    std::string share = std::string(SOLVANTRIX_SOURCE_DIR) + "/share/fleet/";
    Fleet fleet;
    ASSERT_EQ(parse_fleet(file_text(share + "fleet.conf"), fleet), "");
    // The paths of an installed proxy machine, not those of the source tree, because the shipped
    // configuration names them. A change to the generator's text, even to a comment in it, needs
    // the three files under share/fleet written anew.
    ConfigPaths paths{"/etc/solvantrix-hub/fleet.conf", "/etc/haproxy/solvantrix-fleet/crosslinks.map",
                      "/etc/haproxy/solvantrix-fleet/banned.acl", "/run/haproxy", LONE_PEER_NAME};
    EXPECT_EQ(file_text(share + "haproxy.cfg"), haproxy_config(fleet, paths));
    EXPECT_EQ(file_text(share + "prometheus.yml"), prometheus_scrape_config(fleet));
    EXPECT_EQ(file_text(share + "fleet.json"), fleet_json(fleet));
}
