// Crypto and TLS in a started runtime, in both hosts: hashes, random bytes,
// signatures and a TLS exchange over 127.0.0.1, with node's OpenSSL options
// and NODE_EXTRA_CA_CERTS honoured. Real processes, a real certificate made
// by the openssl tool.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "TestHostBundle.h"
#include "support/Process.h"

using namespace halvorn::test;

namespace {

// Hashes, random bytes, a key pair, then one TLS exchange with a server of
// its own. The client trusts the certificate through `ca` unless told to
// rely on the process's trusted roots (NODE_EXTRA_CA_CERTS).
constexpr char kScript[] = R"JS(
const crypto = require('crypto');
const fs = require('fs');
const tls = require('tls');
const [keyFile, certFile, trust] = process.argv.slice(2);
// Children inherit the variable as it was given.
console.log('extra=' + process.env.NODE_EXTRA_CA_CERTS);
console.log('hash=' + crypto.createHash('sha256').update('abc').digest('hex').slice(0, 16));
console.log('random=' + crypto.randomBytes(32).length);
const { publicKey, privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
const signature = crypto.sign('sha256', Buffer.from('x'), privateKey);
console.log('verified=' + crypto.verify('sha256', Buffer.from('x'), publicKey, signature));
const key = fs.readFileSync(keyFile);
const cert = fs.readFileSync(certFile);
const server = tls.createServer({ key, cert }, (socket) => socket.end('over tls')).listen(0, '127.0.0.1', () => {
  const options = { host: '127.0.0.1', port: server.address().port, servername: 'localhost' };
  if (trust === 'ca') options.ca = cert;
  const client = tls.connect(options);
  let got = '';
  client.on('data', (data) => { got += data; });
  client.on('error', (e) => { console.log('tls error ' + e.code); process.exit(1); });
  client.on('end', () => {
    console.log('tls=' + got + ' ' + client.getProtocol() + ' authorized=' + client.authorized);
    process.exit(0);
  });
});
)JS";

TEST(Crypto, HashesRandomSignaturesAndTlsWorkWithAndWithoutOpenSslOptions) {
  QTemporaryDir dir;
  const QString key = dir.filePath(QStringLiteral("key.pem"));
  const QString cert = dir.filePath(QStringLiteral("cert.pem"));
  const ProcessResult made = RunProcess(
      QStringLiteral("openssl"),
      {.arguments = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                     "subjectAltName=DNS:localhost,IP:127.0.0.1"}});
  ASSERT_EQ(made.exitCode, 0) << made.describe().toStdString();
  const QString script = dir.filePath(QStringLiteral("crypto.js"));
  WriteFile(script, kScript);

  struct Row {
    const char* what;
    QMap<QString, QString> environment;  // an empty value removes the variable
    QString trust;
    QString warning;  // what standard error says, if anything
  };
  const QString missing = dir.filePath(QStringLiteral("missing.pem"));
  const Row rows[] = {
      // The usual start: no OpenSSL option or variable.
      {"on first use", {{"NODE_EXTRA_CA_CERTS", ""}, {"OPENSSL_CONF", ""}, {"HALVORN_NODE_OPTIONS", ""}}, "ca", {}},
      // Extra roots are read while the environment is made; the client trusts
      // the server by them.
      {"extra roots", {{"NODE_EXTRA_CA_CERTS", cert}, {"OPENSSL_CONF", ""}, {"HALVORN_NODE_OPTIONS", ""}}, "roots", {}},
      // A file that cannot be read: node's warning, and everything else works.
      {"missing extra roots",
       {{"NODE_EXTRA_CA_CERTS", missing}, {"OPENSSL_CONF", ""}, {"HALVORN_NODE_OPTIONS", ""}},
       "ca",
       QStringLiteral("Warning: Ignoring extra certs from `%1`, load failed").arg(missing)},
      // An OpenSSL option among node's options.
      {"option", {{"NODE_EXTRA_CA_CERTS", ""}, {"HALVORN_NODE_OPTIONS", "--openssl-shared-config"}}, "ca", {}},
  };
  for (const QString& program : {HalvornRunPlainPath(), HalvornRunPath()}) {
    for (const Row& row : rows) {
      QMap<QString, QString> environment = row.environment;
      environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
      const ProcessResult result =
          RunProcess(program, {.arguments = {script, key, cert, row.trust}, .environment = environment});
      const std::string where = program.toStdString() + ", " + row.what + ": " + result.describe().toStdString();
      ASSERT_EQ(result.exitCode, 0) << where;
      const QString out = QString::fromUtf8(result.out);
      EXPECT_TRUE(out.contains(QStringLiteral("hash=ba7816bf8f01cfea"))) << where;
      EXPECT_TRUE(out.contains(QStringLiteral("random=32"))) << where;
      EXPECT_TRUE(out.contains(QStringLiteral("verified=true"))) << where;
      EXPECT_TRUE(out.contains(QStringLiteral("tls=over tls TLSv1.3 authorized=true"))) << where;
      const QString extra = row.environment.value(QStringLiteral("NODE_EXTRA_CA_CERTS"));
      EXPECT_TRUE(out.contains(QStringLiteral("extra=%1\n").arg(extra))) << where;
      if (!row.warning.isEmpty()) {
        EXPECT_TRUE(QString::fromUtf8(result.err).contains(row.warning)) << where;
      }
    }
  }
}

}  // namespace
