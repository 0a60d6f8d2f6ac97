// The console as a process: agent-facing routes into the database, the admin
// API's answers and its refusals, bad input on every route.

#include "support/ConsoleProcess.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <httplib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace edrtest;

namespace
{
const char* const kAgentRoutes[] = {
    "machineInfo/registerAgent",  "machineInfo/addMachineInfo", "machineInfo/addStartupApps",
    "machineInfo/addProcesses",   "machineInfo/addServicess",   "machineInfo/addNwMonitoring",
    "machineInfo/addInstallSoft", "cmdAndPS/cmdOutput",         "firewall/firewallStatus",
    "cmdAndPS/osqueryoutput",     "settings/InvSettingsOutput"};

// One agent request as the agent makes it: a JSON POST with the token as it is.
int post(const ConsoleProcess& console, const std::string& route, const QByteArray& body,
         const QString& token = QString(), QByteArray* reply = nullptr)
{
    httplib::Client client("127.0.0.1", console.httpPort());
    client.set_read_timeout(30);
    httplib::Headers headers;
    if (!token.isEmpty())
        headers.emplace("Authorization", token.toStdString());
    const auto res = client.Post(("/api/v1/" + route).c_str(), headers, body.constData(),
                                 static_cast<size_t>(body.size()), "application/json");
    if (reply && res)
        *reply = QByteArray::fromStdString(res->body);
    return res ? res->status : 0;
}

QString registerHost(const ConsoleProcess& console)
{
    QByteArray reply;
    post(console, "machineInfo/registerAgent", R"({"agent_id":"3f1c"})", QString(), &reply);
    return QJsonDocument::fromJson(reply).object().value(QStringLiteral("token")).toString();
}

QByteArray fixture(const char* name)
{
    return readFixture(QLatin1String(name));
}

// Runs the console binary to its end: exit code and what it printed.
QPair<int, QByteArray> runConsole(const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(EDR_CONSOLE_BIN), args);
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished();
        return {-1, p.readAll()};
    }
    return {p.exitCode(), p.readAll()};
}
} // namespace

// A changed report is a new snapshot with change rows; an equal one only
// extends its run; current state answers search, as JSON and as CSV.
TEST(ConsoleApi, SnapshotsChangesAndSearch)
{
    ConsoleProcess console;
    ASSERT_TRUE(console.isRunning());
    const QString token = registerHost(console);
    ASSERT_FALSE(token.isEmpty());
    ASSERT_EQ(post(console, "machineInfo/addInstallSoft", fixture("console/software-before.json"), token),
              200);
    ASSERT_EQ(post(console, "machineInfo/addInstallSoft", fixture("console/software-before.json"), token),
              200);
    ASSERT_EQ(post(console, "machineInfo/addInstallSoft", fixture("console/software-after.json"), token),
              200);
    ASSERT_EQ(post(console, "machineInfo/addNwMonitoring", fixture("expected/network/sockets.json"), token),
              200);

    const QJsonArray runs = console.api("GET", "/api/hosts/1/snapshots?category=software").json().toArray();
    ASSERT_EQ(runs.size(), 2) << "an equal report extends the run it belongs to";
    const auto snapshot =
        console.api("GET", "/api/hosts/1/snapshots/" + runs[0].toObject().value("hash").toString().toUtf8());
    EXPECT_EQ(snapshot.status, 200);
    EXPECT_EQ(QJsonDocument::fromJson(snapshot.body),
              QJsonDocument::fromJson(fixture("console/software-after.json")));

    const QJsonArray changes = console.api("GET", "/api/hosts/1/changes?category=software").json().toArray();
    QStringList seen;
    for (const QJsonValue& c : changes)
        seen << c["change"].toString() + QLatin1Char(' ') + c["key"].toString();
    EXPECT_EQ(seen.size(), 3);
    EXPECT_TRUE(seen.contains("added telnetd") && seen.contains("removed alsa-ucm-conf"))
        << qPrintable(seen.join(", "));
    EXPECT_TRUE(
        console.api("GET", "/api/hosts/1/changes?since=2999-01-01T00:00:00Z").json().toArray().isEmpty());

    const QJsonArray byPackage = console.api("GET", "/api/search?package=telnetd").json().toArray();
    ASSERT_EQ(byPackage.size(), 1);
    EXPECT_EQ(byPackage[0]["host"]["id"].toInt(), 1);
    EXPECT_EQ(byPackage[0]["matches"][0]["version"].toString(), QStringLiteral("0.17+2.4-2+deb12u1"));
    EXPECT_TRUE(console.api("GET", "/api/search?package=alsa-ucm-conf").json().toArray().isEmpty());
    const QJsonArray byPort = console.api("GET", "/api/search?port=45672").json().toArray();
    ASSERT_EQ(byPort.size(), 1);
    EXPECT_EQ(byPort[0]["matches"][0]["address"].toString(), QStringLiteral("[::1]"));
    const auto csv = console.api("GET", "/api/search?port=45672&format=csv");
    EXPECT_EQ(csv.body, "host,hostname,ip,address,port,process,protocol\r\n1,,,[::1],45672,python3,tcp\r\n");

    const QJsonObject host = console.api("GET", "/api/hosts/1").json().toObject();
    EXPECT_EQ(host["reports"]["network"].toObject(),
              QJsonDocument::fromJson(fixture("expected/network/sockets.json")).object());
    EXPECT_FALSE(host["online"].toBool());
    EXPECT_EQ(host["latest"].toObject().keys(), (QStringList{"network", "software"}));
}

// Only JSON, only from the admin listener's own pages, only with the token
// when one is set; refusals are audited; beyond loopback needs a token.
TEST(ConsoleApi, AdminRequestsThatMayNotChangeAnything)
{
    ConsoleProcess console;
    ASSERT_TRUE(console.isRunning());
    ASSERT_FALSE(registerHost(console).isEmpty());
    const QByteArray order = R"({"kind":"report","category":"software"})";
    const QByteArray own = "http://127.0.0.1:" + QByteArray::number(console.adminPort());
    EXPECT_EQ(console.api("POST", "/api/hosts/1/orders", order, {{"Content-Type", "text/plain"}}).status,
              415);
    EXPECT_EQ(console
                  .api("POST", "/api/hosts/1/orders", order,
                       {{"Content-Type", "application/x-www-form-urlencoded"}})
                  .status,
              415);
    EXPECT_EQ(console.api("POST", "/api/hosts/1/orders", order, {{"Origin", "http://evil.example"}}).status,
              403);
    EXPECT_EQ(console.api("POST", "/api/hosts/1/orders", order, {{"Origin", own + "0"}}).status, 403);
    EXPECT_EQ(console.api("DELETE", "/api/hosts/1", "{}", {{"Origin", "null"}}).status, 403);
    // A page whose name was pointed at 127.0.0.1 reads nothing either.
    EXPECT_EQ(console
                  .api("GET", "/api/hosts", {},
                       {{"Host", "rebound.example:" + QByteArray::number(console.adminPort())}})
                  .status,
              403);
    EXPECT_EQ(console.api("POST", "/api/hosts/1/orders", order, {{"Origin", own}}).status, 201);
    EXPECT_EQ(console
                  .api("POST", "/api/hosts/1/orders",
                       R"({"kind":"terminal","command":")" + QByteArray(4100, 'x') + "\"}")
                  .status,
              413);
    EXPECT_EQ(console.api("GET", "/api/hosts/1/orders").json().toArray().size(), 1);
    const QJsonArray audit = console.api("GET", "/api/audit").json().toArray();
    ASSERT_EQ(audit.size(), 7); // the refused read is no change
    EXPECT_EQ(audit[1]["outcome"].toString(), QStringLiteral("queued order 1"));
    EXPECT_EQ(audit[1]["source"].toString(), QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(audit[2]["outcome"].toString().startsWith("refused: "))
        << qPrintable(audit[2]["outcome"].toString());

    QTemporaryDir dir;
    const auto refused = runConsole({"--data", dir.path(), "--admin-listen", "0.0.0.0", "--admin-port", "0"});
    EXPECT_EQ(refused.first, 2);
    EXPECT_TRUE(refused.second.contains("only with --admin-token-file")) << refused.second.constData();

    writeTestFile(dir.path() + "/token", "0123456789abcdef0123\n");
    ConsoleProcess guarded({"--admin-token-file", dir.path() + "/token"});
    ASSERT_TRUE(guarded.isRunning());
    EXPECT_EQ(guarded.api("GET", "/api/hosts").status, 401);
    EXPECT_EQ(guarded.api("GET", "/api/hosts", {}, {{"Authorization", "Bearer 0123456789abcdef012"}}).status,
              401);
    EXPECT_EQ(guarded.api("GET", "/api/hosts", {}, {{"Authorization", "Bearer 0123456789abcdef0123"}}).status,
              200);
}

// Garbage to every route, a body past the cap, a token never registered:
// an HTTP error each, the console stays up, nothing stored is lost; a second
// console on the same data refuses to start.
TEST(ConsoleApi, BadInputOnEveryRouteLosesNothing)
{
    ConsoleProcess console;
    ASSERT_TRUE(console.isRunning());
    const QString token = registerHost(console);
    ASSERT_EQ(post(console, "machineInfo/addInstallSoft", fixture("console/software-before.json"), token),
              200);
    const int journaled = console.requests().size();

    const QByteArray garbage[] = {"",
                                  "{",
                                  "[1,2]",
                                  "\"text\"",
                                  "{\"InstallSoft\":7}",
                                  "{\"_id\":{},\"status\":\"x\"}",
                                  QByteArray("\x00\xff\xfe{\"a\":", 7),
                                  "{\"Services\":[1,null,{\"Name\":[]}]}"};
    for (const char* route : kAgentRoutes) {
        if (QByteArray(route) == "machineInfo/registerAgent")
            continue;
        for (const QByteArray& body : garbage)
            EXPECT_LT(post(console, route, body, token), 500) << route << ' ' << body.constData();
        EXPECT_EQ(post(console, route, "{}", QStringLiteral("never-registered")), 401) << route;
    }
    EXPECT_EQ(post(console, "machineInfo/addInstallSoft", QByteArray(40 << 20, ' '), token), 413);
    const char* const adminRoutes[] = {"/api/hosts/1/orders", "/api/schedule",        "/api/hosts/1",
                                       "/api/search",         "/api/hosts/1/changes", "/api/orders/1",
                                       "/api/audit",          "/api/nothing"};
    for (const char* route : adminRoutes)
        for (const QByteArray& method : {QByteArray("POST"), QByteArray("PUT")})
            for (const QByteArray& body : garbage)
                EXPECT_LT(console.api(method, route, body).status, 500) << route;
    EXPECT_EQ(console.api("GET", "/api/search?port=70000").status, 400);
    EXPECT_EQ(console.api("GET", "/api/hosts/1/changes?since=yesterday").status, 400);

    const QJsonObject host = console.api("GET", "/api/hosts/1").json().toObject();
    EXPECT_EQ(host["reports"]["software"].toObject(),
              QJsonDocument::fromJson(fixture("console/software-before.json")).object());
    EXPECT_EQ(console.api("GET", "/api/hosts/1/snapshots?category=software").json().toArray().size(), 1);
    EXPECT_FALSE(host["latest"].toObject().contains("services")) << "no list of services, no services report";
    EXPECT_EQ(console.api("GET", "/api/hosts").json().toArray().size(), 1);
    // The garbage posts with the right token are journaled; the strangers' are not.
    EXPECT_EQ(console.requests().size(), journaled + 10 * int(std::size(garbage)));

    const auto second = runConsole(
        {"--data", console.dataDir(), "--http-port", "0", "--socket-port", "0", "--admin-port", "0"});
    EXPECT_EQ(second.first, 1);
    EXPECT_TRUE(second.second.contains("another edr-console is using")) << second.second.constData();
    EXPECT_EQ(console.stop(), 0);
    const auto summary = runConsole({"--data", console.dataDir(), "--summary"});
    EXPECT_EQ(summary.first, 0);
    EXPECT_TRUE(summary.second.startsWith("host 1 ")) << summary.second.constData();
}

// Killed outright while agents post: the database opens again with every
// report that was answered.
TEST(ConsoleApi, KilledMidWriteKeepsEveryAnsweredReport)
{
    QTemporaryDir data;
    ConsoleProcess console({"--data", data.path()});
    ASSERT_TRUE(console.isRunning());
    const QString token = registerHost(console);
    const QByteArray body = fixture("console/software-before.json");
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        // Each body differs (one version), so each answered one is a run of its own.
        for (int i = 0; !stop; ++i) {
            QByteArray next = body;
            next.replace("\"Version\": \"3.134\"", "\"Version\": \"3.134+" + QByteArray::number(i) + "\"");
            if (post(console, "machineInfo/addInstallSoft", next, token) != 200)
                return;
            ++answered;
        }
    });
    ASSERT_TRUE(waitUntil([&] { return answered >= 30; }, 60000));
    console.kill();
    stop = true;
    poster.join();

    ConsoleProcess again({"--data", data.path()});
    ASSERT_TRUE(again.isRunning());
    const int runs = again.api("GET", "/api/hosts/1/snapshots?category=software").json().toArray().size();
    EXPECT_GE(runs, answered.load());
    EXPECT_LE(runs, answered.load() + 1); // one may have been stored as the kill cut its answer
    EXPECT_EQ(post(again, "machineInfo/addInstallSoft", body, token), 200) << "the token survives too";
}

// A schedule edit is what agents download next, and can queue a reload for a
// host; a bad edit changes nothing.
TEST(ConsoleApi, ScheduleEditIsServedToAgents)
{
    ConsoleProcess console;
    ASSERT_TRUE(console.isRunning());
    const QString token = registerHost(console);
    const QJsonArray defaults = console.api("GET", "/api/schedule").json()["tasks"].toArray();
    ASSERT_EQ(defaults.size(), 25);
    EXPECT_EQ(defaults[3]["interval"].toInt(), 180);

    const auto saved =
        console.api("PUT", "/api/schedule",
                    R"({"tasks":[{"name":"Processes","interval":60,"enabled":false}],"reload":1})");
    ASSERT_EQ(saved.status, 200) << saved.body.constData();
    const QJsonArray orders = saved.json()["orders"].toArray();
    ASSERT_EQ(orders.size(), 1);
    const QJsonObject reload =
        console.api("GET", "/api/orders/" + QByteArray::number(orders[0].toInt())).json().toObject();
    EXPECT_EQ(reload["text"].toString(), QStringLiteral("MOD#$#AGENT_CONFIG_CHANGE"));
    EXPECT_EQ(reload["state"].toString(), QStringLiteral("queued")); // the host has no push connection

    httplib::Client agent("127.0.0.1", console.httpPort());
    const auto served = agent.Get("/api/v1/settings/getConfigFile", {{"Authorization", token.toStdString()}});
    ASSERT_TRUE(served);
    EXPECT_NE(served->body.find(
                  "<Processes><Enabled>0</Enabled><Run_on_Start>1</Run_on_Start><Interval>60</Interval>"),
              std::string::npos)
        << served->body;
    EXPECT_EQ(console.api("PUT", "/api/schedule", R"({"tasks":[{"name":"Processes","interval":-5}]})").status,
              400);
    EXPECT_EQ(console.api("PUT", "/api/schedule", R"({"tasks":[],"reload":99})").status, 404);
    EXPECT_EQ(console.api("GET", "/api/schedule").json()["tasks"][3]["interval"].toInt(), 60);
}

// An order for a host that never connects expires after --order-ttl.
TEST(ConsoleApi, QueuedOrderExpires)
{
    ConsoleProcess console({"--order-ttl", "1s"});
    ASSERT_TRUE(console.isRunning());
    ASSERT_FALSE(registerHost(console).isEmpty());
    const int id = console.api("POST", "/api/hosts/1/orders", R"({"kind":"update"})").json()["id"].toInt();
    QJsonObject order;
    EXPECT_TRUE(waitUntil(
        [&] {
            order = console.api("GET", "/api/orders/" + QByteArray::number(id)).json().toObject();
            return order["state"] != QStringLiteral("queued");
        },
        30000));
    EXPECT_EQ(order["state"].toString(), QStringLiteral("expired"));
    EXPECT_TRUE(order["sent"].isNull());
    EXPECT_FALSE(order["finished"].toString().isEmpty());
    EXPECT_EQ(runConsole({"--data", console.dataDir() + "-x", "--order-ttl", "soon"}).first, 2);
}
