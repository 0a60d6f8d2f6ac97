// The console's settings file: what it turns into arguments, what it refuses,
// and the console started with it.

#include "SettingsFile.h"

#include "support/ConsoleProcess.h"
#include "support/TestSupport.h"

#include <QProcess>

#include <gtest/gtest.h>

using namespace edrtest;

namespace
{
const QStringList kKnown{"admin-port", "admin-token-file", "keep-days", "host"};
}

TEST(SettingsFile, TurnsLinesIntoArgumentsInFileOrder)
{
    QString error;
    const auto args = SettingsFile::toArguments("# ports\n"
                                                "admin-port=7781\r\n"
                                                "\n"
                                                "   ; keep-days = 5\n"
                                                "  host  =  0.0.0.0  \n"
                                                "admin-token-file = /etc/x/a=b#c\n",
                                                kKnown, &error);
    ASSERT_TRUE(args) << qPrintable(error);
    EXPECT_EQ(*args, (QStringList{"--admin-port=7781", "--host=0.0.0.0", "--admin-token-file=/etc/x/a=b#c"}));
    // A value that looks like an option stays the value of its setting.
    EXPECT_EQ(*SettingsFile::toArguments("host = --help\n", kKnown, &error), QStringList{"--host=--help"});
    EXPECT_TRUE(SettingsFile::toArguments("# nothing set\n\n", kKnown, &error)->isEmpty());
}

TEST(SettingsFile, RefusesWithTheLineNumber)
{
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"host = a\nadmin_port = 1\n", "line 2: unknown setting \"admin_port\""},
        {"config = /etc/other\n", "line 1: unknown setting \"config\""},
        {"keep-days = 1\n#\nkeep-days = 2\n", "line 3: keep-days is set twice"},
        {"\n\nadmin-port 7780\n", "line 3: expected name = value"},
        {"admin-token-file =\n", "line 1: admin-token-file has no value"},
        {"= 7780\n", "line 1: unknown setting \"\""},
    };
    for (const auto& c : cases) {
        QString error;
        EXPECT_FALSE(SettingsFile::toArguments(c.text, kKnown, &error)) << c.text;
        EXPECT_TRUE(error.startsWith(QLatin1String(c.error))) << c.text << " -> " << qPrintable(error);
    }
}

// The file's settings reach the console; the command line wins over them; a
// bad or missing file stops it before it binds anything.
TEST(SettingsFile, ConsoleReadsItAndTheCommandLineWins)
{
    QTemporaryDir dir;
    writeTestFile(dir.path() + "/token", "0123456789abcdef0123\n");
    writeTestFile(dir.path() + "/console.conf",
                  "admin-token-file = " + dir.path().toUtf8() + "/token\nkeep-days = 0\n");
    ConsoleProcess console({"--config", dir.path() + "/console.conf", "--keep-days", "30"});
    ASSERT_TRUE(console.isRunning()) << console.output().constData();
    EXPECT_EQ(console.api("GET", "/api/hosts").status, 401);
    EXPECT_EQ(console.api("GET", "/api/hosts", {}, {{"Authorization", "Bearer 0123456789abcdef0123"}}).status,
              200);

    const auto run = [&](const QStringList& args) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(EDR_CONSOLE_BIN), QStringList{"--data", dir.path() + "/data"} + args);
        EXPECT_TRUE(p.waitForFinished(20000));
        return qMakePair(p.exitCode(), p.readAll());
    };
    // Without the command line's --keep-days the file's 0 counts.
    const auto refused = run({"--config", dir.path() + "/console.conf"});
    EXPECT_EQ(refused.first, 2);
    EXPECT_TRUE(refused.second.contains("--keep-days")) << refused.second.constData();

    writeTestFile(dir.path() + "/bad.conf", "admin-port = 7780\nadmin-prot = 7781\n");
    const auto bad = run({"--config", dir.path() + "/bad.conf"});
    EXPECT_EQ(bad.first, 2);
    EXPECT_TRUE(bad.second.contains("bad.conf: line 2: unknown setting \"admin-prot\""))
        << bad.second.constData();
    const auto missing = run({"--config", dir.path() + "/none.conf"});
    EXPECT_EQ(missing.first, 2);
    EXPECT_TRUE(missing.second.contains("none.conf: ")) << missing.second.constData();
}
