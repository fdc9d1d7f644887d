// SPDX-License-Identifier: GPL-3.0-or-later
// The command line: what each combination of options asks for, and how a
// mistake is named.
#include "cli/commandline.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

class TestCommandLine : public QObject {
    Q_OBJECT
private slots:
    void commandLine_data();
    void commandLine();
    void mistakes_data();
    void mistakes();
    void brokerOptions();
    void helpNamesEveryOptionOnce();
};

void TestCommandLine::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("virtualBoard");
    const int run = CommandLine::Run, mistake = CommandLine::Mistake;
    QTest::newRow("none") << QStringList() << run << QString() << false;
    QTest::newRow("a file") << QStringList{"/home/a/set.mes"} << run << "/home/a/set.mes" << false;
    QTest::newRow("any name") << QStringList{"notes.txt"} << run << "notes.txt" << false;
    QTest::newRow("a dashed name, made plain") << QStringList{"./-x.mes"} << run << "./-x.mes" << false;
    QTest::newRow("a dashed name after --") << QStringList{"--", "-x.mes"} << run << "-x.mes" << false;
    QTest::newRow("the virtual board") << QStringList{"--virtual-board"} << run << QString() << true;
    QTest::newRow("the virtual board and a file") << QStringList{"a.mes", "--virtual-board"} << run << "a.mes" << true;
    QTest::newRow("help") << QStringList{"-h"} << int(CommandLine::Help) << QString() << false;
    QTest::newRow("version") << QStringList{"--version"} << int(CommandLine::Version) << QString() << false;
    QTest::newRow("two files") << QStringList{"a.mes", "b.mes"} << mistake << QString() << false;
    QTest::newRow("an unknown option") << QStringList{"--board"} << mistake << QString() << false;
    QTest::newRow("a lone dash") << QStringList{"-"} << mistake << QString() << false;
    QTest::newRow("a toolkit option and a file") << QStringList{"-platform", "a.mes"} << mistake << QString() << false;
    QTest::newRow("an empty name") << QStringList{""} << mistake << QString() << false;
    const int serve = int(CommandLine::Serve);
    QTest::newRow("serving HTTPS, with a redirect")
        << QStringList{"--serve", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--redirect-from", "0.0.0.0:8080"}
        << serve << QString() << false;
    QTest::newRow("serving by a clock kept otherwise")
        << QStringList{"--serve", "--clock-is-set"} << serve << QString() << false;
    QTest::newRow("a certificate without its key")
        << QStringList{"--serve", "--tls-cert", "c.pem"} << mistake << QString() << false;
    QTest::newRow("a redirect to no HTTPS")
        << QStringList{"--serve", "--redirect-from", "0.0.0.0:8080"} << mistake << QString() << false;
    QTest::newRow("a redirect from no port")
        << QStringList{"--serve", "--tls-cert", "c", "--tls-key", "k", "--redirect-from", "0.0.0.0"} << mistake
        << QString() << false;
    QTest::newRow("the clock, with no server") << QStringList{"--clock-is-set"} << mistake << QString() << false;
    QTest::newRow("a code for a staff account")
        << QStringList{"--serve", "--setup-code", "--account", "bob"} << serve << QString() << false;
    QTest::newRow("an account with no code")
        << QStringList{"--serve", "--account", "bob"} << mistake << QString() << false;
    QTest::newRow("a code for two accounts")
        << QStringList{"--serve", "--setup-code", "--account", "bob", "--account", "eve"} << mistake << QString()
        << false;
}

void TestCommandLine::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(QString, file);
    QFETCH(bool, virtualBoard);
    const CommandLine line = parseCommandLine(arguments);
    QCOMPARE(int(line.action), action);
    QCOMPARE(line.file, file);
    QCOMPARE(line.virtualBoard, virtualBoard);
}

void TestCommandLine::mistakes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("mistake");
    QTest::newRow("two commands") << QStringList{"--send", "a.mes", "--serve"}
                                  << "--send and --serve are two commands: give one";
    QTest::newRow("a command's option alone") << QStringList{"--porcelain"} << "--porcelain goes with --list-ports";
    QTest::newRow("an option of two commands alone")
        << QStringList{"--port", "1"} << "--port goes with --send or --serve";
    QTest::newRow("the editor's option with a command")
        << QStringList{"--send", "a.mes", "--virtual-board"} << "--send takes only --port and --quiet";
    QTest::newRow("a command that takes no option")
        << QStringList{"--virtual-board-only", "--virtual-board"} << "--virtual-board-only takes no option";
    QTest::newRow("an option of the server's with another command")
        << QStringList{"--list-ports", "--state", "/tmp"} << "--list-ports takes only --porcelain";
    QTest::newRow("an option that needs another")
        << QStringList{"--serve", "--mqtt-id", "shop"} << "--mqtt-id goes with --mqtt";
    QTest::newRow("a certificate without its key")
        << QStringList{"--serve", "--tls-cert", "c.pem"} << "--tls-cert goes with --tls-key";
    // A password with no account would go unused, and the broker refuse
    // the board with no word of why.
    QTest::newRow("a password with no account")
        << QStringList{"--serve", "--mqtt", "mqtt://hub", "--mqtt-password-file", "p"}
        << "--mqtt-password-file goes with --mqtt-user";
    QTest::newRow("a client certificate with no broker")
        << QStringList{"--serve", "--mqtt-cert", "c.pem", "--mqtt-key", "k.pem"} << "--mqtt-cert goes with --mqtt";
    QTest::newRow("given twice") << QStringList{"--serve", "--state", "a", "--state", "b"} << "--state takes one DIR";
    QTest::newRow("given empty") << QStringList{"--send", "a.mes", "--port", ""} << "--port takes one PORT";
    QTest::newRow("a port of the window's out of range")
        << QStringList{"--send", "a.mes", "--port", "5"} << "--port takes a number from 1 to 4, or a device";
    QTest::newRow("a file for the server") << QStringList{"--serve", "a.mes"} << "--serve takes no file";
    QTest::newRow("a listening address without a port")
        << QStringList{"--serve", "--listen", "127.0.0.1"}
        << "--listen takes ADDRESS:PORT, as 127.0.0.1:8437 or [::1]:8437";
    const QString broker = "--mqtt takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; the user and password come from "
                           "--mqtt-user and --mqtt-password-file";
    QTest::newRow("a broker of another scheme") << QStringList{"--serve", "--mqtt", "http://hub"} << broker;
    QTest::newRow("a broker with no host") << QStringList{"--serve", "--mqtt", "mqtt://:1883"} << broker;
    // A password on the command line would show in every process list.
    QTest::newRow("a broker with a password") << QStringList{"--serve", "--mqtt", "mqtt://user:secret@hub"} << broker;
    QTest::newRow("a broker's path") << QStringList{"--serve", "--mqtt", "mqtts://hub/x"} << broker;
    QTest::newRow("a broker's port out of range") << QStringList{"--serve", "--mqtt", "mqtt://hub:70000"} << broker;
    const QString level = R"(takes a name of letters, digits, "-", "_" and ".", up to 64)";
    // Each would reach other boards' topics, or none.
    QTest::newRow("an id with a level") << QStringList{"--serve", "--mqtt", "mqtt://hub", "--mqtt-id", "a/b"}
                                        << "--mqtt-id " + level;
    QTest::newRow("an id with a wildcard")
        << QStringList{"--serve", "--mqtt", "mqtt://hub", "--mqtt-id", "#"} << "--mqtt-id " + level;
    QTest::newRow("an id that is the groups' level")
        << QStringList{"--serve", "--mqtt", "mqtt://hub", "--mqtt-id", "group"}
        << "--mqtt-id takes a name other than group, whose topics are the groups' sends";
    QTest::newRow("a group with a wildcard")
        << QStringList{"--serve", "--mqtt", "mqtt://hub", "--mqtt-group", "+"} << "--mqtt-group " + level;
}

void TestCommandLine::mistakes()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, mistake);
    const CommandLine line = parseCommandLine(arguments);
    QCOMPARE(int(line.action), int(CommandLine::Mistake));
    QCOMPARE(line.mistake, mistake);
}

void TestCommandLine::brokerOptions()
{
    const CommandLine line = parseCommandLine({"--serve",
                                               "--mqtt",
                                               "mqtts://broker.example:8883",
                                               "--mqtt-id",
                                               "shop-3",
                                               "--mqtt-user",
                                               "shop3",
                                               "--mqtt-password-file",
                                               "/run/p",
                                               "--mqtt-ca",
                                               "ca.pem",
                                               "--mqtt-cert",
                                               "c.pem",
                                               "--mqtt-key",
                                               "k.pem",
                                               "--mqtt-group",
                                               "north",
                                               "--mqtt-group",
                                               "all",
                                               "--mqtt-discovery",
                                               "--mqtt-discovery-prefix",
                                               "ha"});
    QCOMPARE(int(line.action), int(CommandLine::Serve));
    const MqttOptions &mqtt = line.serve.mqtt;
    QCOMPARE(mqtt.url, "mqtts://broker.example:8883");
    QCOMPARE(mqtt.id, "shop-3");
    QCOMPARE(mqtt.user, "shop3");
    QCOMPARE(mqtt.passwordFile, "/run/p");
    QCOMPARE(mqtt.ca, "ca.pem");
    QCOMPARE(mqtt.certificate, "c.pem");
    QCOMPARE(mqtt.key, "k.pem");
    QCOMPARE(mqtt.groups, (QStringList{"north", "all"}));
    QVERIFY(mqtt.discovery);
    QCOMPARE(mqtt.discoveryPrefix, "ha");
    QCOMPARE(parseCommandLine({"--serve", "--mqtt", "mqtt://hub", "--mqtt-discovery"}).serve.mqtt.discoveryPrefix,
             "homeassistant");
}

void TestCommandLine::helpNamesEveryOptionOnce()
{
    const QString help = helpText();
    const QStringList lines = help.split(u'\n');
    for (const QString &line : lines)
        QVERIFY2(line.size() <= 80, qPrintable(line));
    // Each option starts one line of the list, and the parser knows each.
    const QRegularExpression entry(QStringLiteral("^  (?:-\\w, )?--([a-z-]+)"));
    QStringList listed;
    for (const QString &line : lines) {
        if (const QRegularExpressionMatch match = entry.match(line); match.hasMatch())
            listed.append(match.captured(1));
    }
    QCOMPARE(listed.size(), QSet<QString>(listed.begin(), listed.end()).size());
    QVERIFY(listed.size() >= 29);
    // The manual page, written apart, names each too.
    QFile manual(QStringLiteral(PELORIN_SOURCE_DIR "/dist/pelorin.1"));
    QVERIFY(manual.open(QIODevice::ReadOnly));
    const QByteArray page = manual.readAll();
    for (const QString &name : listed) {
        const CommandLine line = parseCommandLine({"--" + name});
        QVERIFY2(!line.mistake.startsWith(QLatin1String("Unknown option")), qPrintable(name));
        QVERIFY2(page.contains("\\-\\-" + name.toLatin1().replace("-", "\\-") + ' ')
                     || page.contains("\\-\\-" + name.toLatin1().replace("-", "\\-") + '\n'),
                 qPrintable("the manual page lacks --" + name));
    }
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
