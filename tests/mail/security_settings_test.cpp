// SPDX-License-Identifier: Apache-2.0
// Encryption and sign-in settings: the keys, variables and options as they are taken or refused,
// the ports they imply, and where the password comes from (never the settings file).
#include "mail/credentials.h"
#include "endpoints/endpoints.h"
#include "tests/mail/settings_environment.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

#include <optional>

using namespace kestravo::mail;
using namespace kestravo::endpoints;

namespace {

using test::CleanEnvironment;
using test::Refusal;

QByteArray Throwaway() { return QUuid::createUuid().toByteArray(QUuid::Id128); }

} // namespace

TEST(SecuritySettings, KeysAndThePortsTheyImply)
{
    struct Case {
        const char* file;
        const char* port;
        Endpoints::Security security;
        const char* user;
        const char* auth;
    };
    const Case cases[] = {
        {"", "smtp", Endpoints::Security::None, "", "auto"},
        {"relay=mail.example\nsecurity=starttls\n", "587", Endpoints::Security::StartTls, "", "auto"},
        {"relay=mail.example\nsecurity=tls\nuser=me@example.org\n", "465", Endpoints::Security::Tls, "me@example.org", "auto"},
        {"relay=mail.example:2525\nsecurity=starttls\nauth=CRAM-MD5\nuser=me\n", "2525", Endpoints::Security::StartTls, "me", "cram-md5"},
        {"relay=mail.example\nsecurity=none\nuser=me\nauth=login\n", "smtp", Endpoints::Security::None, "me", "login"},
    };
    for (const Case& c : cases) {
        CleanEnvironment env;
        env.WriteConfig(c.file);
        const Endpoints e = ResolveEndpoints();
        EXPECT_EQ(e.relayPort.toStdString(), c.port) << c.file;
        EXPECT_EQ(e.security, c.security) << c.file;
        EXPECT_EQ(e.user.toStdString(), c.user) << c.file;
        EXPECT_EQ(e.auth.toStdString(), c.auth) << c.file;
        EXPECT_FALSE(e.password) << c.file;
    }
}

TEST(SecuritySettings, OptionsBeatTheEnvironmentWhichBeatsTheFile)
{
    CleanEnvironment env;
    const QString ca = env.config.filePath(QStringLiteral("ca.pem"));
    QFile caFile(ca);
    ASSERT_TRUE(caFile.open(QIODevice::WriteOnly));
    caFile.write(test::kTestCaPem);
    caFile.close();
    env.WriteConfig("security=tls\nuser=file-user\nauth=plain\npassword_command=/bin/false\n");
    qputenv("KESTRAVO_SECURITY", "starttls");
    qputenv("KESTRAVO_USER", "env-user");
    qputenv("KESTRAVO_CAFILE", ca.toLocal8Bit());
    EndpointOptions options;
    options.user = QStringLiteral("option-user");
    options.auth = QStringLiteral("login");
    const Endpoints e = ResolveEndpoints(options);
    EXPECT_EQ(e.security, Endpoints::Security::StartTls);
    EXPECT_EQ(e.user, QStringLiteral("option-user"));
    EXPECT_EQ(e.auth, QStringLiteral("login"));
    EXPECT_EQ(e.caFile, ca);
    EXPECT_EQ(e.passwordCommand, QStringLiteral("/bin/false"));
}

TEST(SecuritySettings, RefusalsNameTheirSource)
{
    struct Case {
        const char* file;
        const char* variable;
        const char* value;
        const char* words;
    };
    const Case cases[] = {
        {"security=ssl\n", nullptr, nullptr, "[mail] security: security \"ssl\" is none of"},
        {"", "KESTRAVO_SECURITY", "STARTTLS ", "KESTRAVO_SECURITY: security \"STARTTLS \""},
        {"auth=digest-md5\n", nullptr, nullptr, "[mail] auth: auth \"digest-md5\""},
        {"cafile=/nonexistent/ca.pem\n", nullptr, nullptr, "[mail] cafile: cafile \"/nonexistent/ca.pem\" is not a readable file"},
        {"", "KESTRAVO_USER", "me\tyou", "KESTRAVO_USER: user \"me\\tyou\" holds a control character"},
        {"user=\n", nullptr, nullptr, "[mail] user: the user name is empty"},
        {"", "KESTRAVO_PASSWORD_COMMAND", " ", "KESTRAVO_PASSWORD_COMMAND: the password command is empty"},
    };
    for (const Case& c : cases) {
        CleanEnvironment env;
        env.WriteConfig(c.file);
        if (c.variable)
            qputenv(c.variable, c.value);
        const std::string refusal = Refusal();
        EXPECT_NE(refusal.find(c.words), std::string::npos) << refusal;
    }
}

// A cafile is read as certificates when the settings are resolved, before any connection: one
// the TLS layer could not load is refused with the file named, as a missing one is.
TEST(SecuritySettings, ACaFileIsReadAsCertificatesUpFront)
{
    const std::string pem = test::kTestCaPem;
    const struct {
        const char* name;
        std::string content;
        const char* refusal; // nullptr: taken
    } cases[] = {
        {"one certificate", pem, nullptr},
        {"two, with text around them", "issued by us\n" + pem + "\n" + pem + "trailing words\n", nullptr},
        {"garbage text", "this is not a certificate\n", "holds no PEM certificate"},
        {"empty", "", "holds no PEM certificate"},
        {"a broken key, no certificate", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
         "cannot be read as PEM certificates"},
        {"a certificate cut short", pem.substr(0, pem.size() / 2) + "\n-----END CERTIFICATE-----\n",
         "cannot be read as PEM certificates"},
        {"a good one, then a broken one", pem + "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n",
         "cannot be read as PEM certificates"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CleanEnvironment env;
        const QString ca = env.config.filePath(QStringLiteral("ca.pem"));
        QFile file(ca);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content.data(), qint64(c.content.size()));
        file.close();
        env.WriteConfig("cafile=" + ca.toUtf8() + "\n");
        const std::string refusal = Refusal();
        if (!c.refusal) {
            EXPECT_EQ(refusal, "");
            continue;
        }
        EXPECT_NE(refusal.find("[mail] cafile: cafile \"" + ca.toStdString() + "\" " + c.refusal), std::string::npos)
            << refusal;
    }
}

TEST(SecuritySettings, APasswordInTheFileIsRefusedWithWhereItGoes)
{
    CleanEnvironment env;
    const QByteArray secret = Throwaway();
    const QString path = env.WriteConfig("user=me\npassword=" + secret + "\n");
    const std::string refusal = Refusal();
    EXPECT_EQ(refusal.rfind((path + ":3 [mail] password: ").toStdString(), 0), 0u) << refusal;
    EXPECT_NE(refusal.find("kestravo-record password set"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("password_command"), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find(secret.toStdString()), std::string::npos) << "the refusal repeats the password";
}

TEST(SecuritySettings, CommandLinesSplitLikeAPlainShellCommand)
{
    struct Case {
        const char* text;
        QStringList words;
    };
    const Case good[] = {
        {"pass show mail/provider", {"pass", "show", "mail/provider"}},
        {"  secret-tool lookup service 'my mail'  ", {"secret-tool", "lookup", "service", "my mail"}},
        {R"x(cmd "a \"b\" c" d\ e '$HOME' "$(x)")x", {"cmd", "a \"b\" c", "d e", "$HOME", "$(x)"}},
        {R"x(a''b "")x", {"ab", ""}},
    };
    for (const Case& c : good) {
        QStringList words;
        QString error;
        EXPECT_TRUE(SplitCommandLine(QString::fromUtf8(c.text), words, error)) << c.text;
        EXPECT_EQ(words, c.words) << c.text << " -> " << words.join(u'|').toStdString();
    }
    for (const char* bad : {"a 'b", "a \"b", "a\\", "", "   "}) {
        QStringList words;
        QString error;
        EXPECT_FALSE(SplitCommandLine(QString::fromUtf8(bad), words, error)) << bad;
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(SecuritySettings, ThePasswordCommandGivesItsFirstLineAndFailuresSayWhat)
{
    const QByteArray secret = Throwaway();
    EXPECT_EQ(RunPasswordCommand(QStringLiteral("/usr/bin/printf '%s\\r\\nsecond line' ") + QString::fromLatin1(secret), 10), secret);
    struct Case {
        const char* command;
        const char* words;
    };
    const Case bad[] = {
        {"/bin/false", "failed (exit status 1)"},
        {"/bin/true", "printed no password"},
        {"/nonexistent/tool", "cannot be started"},
        {"/bin/sleep 5", "did not finish within 1 seconds"},
        {"pass 'unclosed", "a ' is not closed"},
    };
    for (const Case& c : bad) {
        try {
            RunPasswordCommand(QString::fromLatin1(c.command), 1);
            ADD_FAILURE() << c.command << " gave a password";
        } catch (const CredentialError& e) {
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
        }
    }
}

TEST(SecuritySettings, PasswordSourcesInOrderAndThePromptOncePerRun)
{
    CleanEnvironment env;
    const QByteArray fromCommand = Throwaway();
    const QByteArray typed = Throwaway();
    int asked = 0;
    const PasswordPrompt prompt = [&](const QString&) -> std::optional<QString> {
        ++asked;
        return QString::fromLatin1(typed);
    };

    Endpoints e;
    e.user = QStringLiteral("order@example.org");
    e.passwordCommand = QStringLiteral("/bin/echo ") + QString::fromLatin1(fromCommand);
    FetchPassword(e, prompt);
    ASSERT_TRUE(e.password);
    EXPECT_EQ(*e.password, fromCommand);
    EXPECT_EQ(asked, 0);

    Endpoints viaPrompt;
    viaPrompt.user = QStringLiteral("order@example.org");
    FetchPassword(viaPrompt, prompt);
    Endpoints again;
    again.user = QStringLiteral("order@example.org");
    FetchPassword(again, prompt);
    ASSERT_TRUE(viaPrompt.password && again.password);
    EXPECT_EQ(*again.password, typed);
    EXPECT_EQ(asked, 1);

    Endpoints noSource;
    noSource.user = QStringLiteral("nobody@example.org");
    try {
        FetchPassword(noSource);
        ADD_FAILURE() << "a password without any source";
    } catch (const CredentialError& e) {
        EXPECT_NE(std::string(e.what()).find("kestravo-record password set"), std::string::npos) << e.what();
    }

    Endpoints noUser; // no user, no sign-in: nothing is asked
    FetchPassword(noUser, prompt);
    EXPECT_FALSE(noUser.password);
    EXPECT_EQ(asked, 1);
}
