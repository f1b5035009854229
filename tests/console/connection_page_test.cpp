#include "console/f_connection.h"

#include <QCheckBox>
#include <QLineEdit>

#include <gtest/gtest.h>

#include "console/core/u_adm_settings.h"

namespace korvel::adm {
namespace {

TEST(ConnectionPage, TlsChoiceMovesTheUsualPortAndReachesTheConnection) {
  TframeConnection page;
  TAdmSettings s;
  s.AdminCaFile = "/tmp/ca.pem";
  page.FromSettings(s);
  auto* tls = page.findChild<QCheckBox*>("chkTls");
  auto* port = page.findChild<QLineEdit*>("editPort");
  ASSERT_TRUE(tls && port);
  EXPECT_FALSE(page.Options().tls);
  EXPECT_TRUE(page.Options().ca_file.isEmpty());  // no CA for a plain connection

  tls->setChecked(true);
  EXPECT_EQ(port->text(), "7034");
  EXPECT_TRUE(page.Options().tls);
  EXPECT_EQ(page.Options().ca_file, "/tmp/ca.pem");

  // A port the administrator chose is not touched.
  port->setText("9000");
  tls->setChecked(false);
  EXPECT_EQ(port->text(), "9000");
  tls->setChecked(true);
  TAdmSettings out;
  page.ToSettings(out);
  EXPECT_TRUE(out.AdminTls);
  EXPECT_EQ(out.AdminPort, 9000);

  // Stored settings come back as stored, TLS port included.
  out.AdminPort = 7024;
  TframeConnection again;
  again.FromSettings(out);
  EXPECT_EQ(again.findChild<QLineEdit*>("editPort")->text(), "7024");
  EXPECT_TRUE(again.Options().tls);
}

}  // namespace
}  // namespace korvel::adm
