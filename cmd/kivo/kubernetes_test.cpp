/*
 * Checks how an access preset is folded into hand-set Kubernetes options and how the result is
 * worded for the terminal. applyPreset changes the options in place and kubernetesTUISettings
 * turns them into labelled rows, so the second test applies its preset before it asks for rows.
 * Expected values are exact, down to list order and separators, so any rewording has to be matched
 * here.
 */
#include "cmd/kivo/kubernetes.hpp"

#include <gtest/gtest.h>

namespace kivo::cmd {
namespace {

TEST(KubernetesPreset, FlagsAndPresetAddUp) {
  kubernetesCommandOptions o;
  o.preset = "view";
  // Deny lists are merged, not replaced: entries already set stay in front and the preset's
  // follow, so {configmaps} ends as {configmaps, secrets}.
  o.denyResources = {"configmaps"};
  o.denySubresources = {"log"};
  ASSERT_TRUE(applyPreset(o));
  EXPECT_TRUE(o.readOnly);
  EXPECT_FALSE(o.denyDelete);
  EXPECT_EQ(o.denyResources, (std::vector<std::string>{"configmaps", "secrets"}));
  EXPECT_EQ(o.denySubresources, (std::vector<std::string>{"log", "exec", "attach", "portforward", "proxy"}));
  EXPECT_TRUE(o.allowResources.empty());

  kubernetesCommandOptions open;
  // Surrounding spaces and letter case do not matter: " Open " is taken as open.
  open.preset = " Open ";
  open.readOnly = true;  // a preset never lifts a restriction
  ASSERT_TRUE(applyPreset(open));
  EXPECT_TRUE(open.readOnly);

  kubernetesCommandOptions bad;
  bad.preset = "root";
  auto st = applyPreset(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unknown access preset \"root\", valid values are: debug, observer, open, view");
}

TEST(KubernetesSettings, Rows) {
  kubernetesCommandOptions o;
  o.preset = "View";
  ASSERT_TRUE(applyPreset(o));
  o.denyResources.insert(o.denyResources.begin(), "configmaps");
  auto rows = kubernetesTUISettings(o, {});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (tui::Setting{"Identity", "your own cluster identity (no --service-account)", true}));
  EXPECT_EQ(rows[1], (tui::Setting{"Access",
                                   "preset View · read-only · deny configmaps, secrets · deny subresources exec, "
                                   "attach, portforward, proxy",
                                   false}));
  EXPECT_EQ(rows[2], (tui::Setting{"Expires", "never (no --ttl)", true}));

  kubernetesCommandOptions s;
  s.serviceAccount = "ops/debug";
  s.namespace_ = "shop";
  s.denyDelete = true;
  s.allowResources = {"pods"};
  // The expected text below is made from this same local time, so the result does not depend on
  // the machine's time zone.
  auto expiry = text::Time::Parse("2025-12-25T14:03:09Z")->Local();
  auto r2 = kubernetesTUISettings(s, expiry);
  // A set namespace adds a row after Identity, hence four rows here against three above.
  ASSERT_EQ(r2.size(), 4u);
  EXPECT_EQ(r2[0], (tui::Setting{"Identity", "service account ops/debug", false}));
  EXPECT_EQ(r2[1].Label, "Namespace");
  EXPECT_EQ(r2[1].Value, "shop");
  EXPECT_EQ(r2[2].Value, "no delete · only pods");
  EXPECT_EQ(r2[3].Label, "Expires");
  EXPECT_EQ(r2[3].Value, expiry.ClockDMY());
  EXPECT_FALSE(r2[3].Warn);
}

TEST(KubernetesSettings, LinkLine) {
  EXPECT_EQ(downloadLinkLine(-1), "The link can be used any number of times, anyone who opens it gets the access");
  EXPECT_EQ(downloadLinkLine(1), "The link works once, anyone who opens it gets the access");
  EXPECT_EQ(downloadLinkLine(3), "The link works 3 times, anyone who opens it gets the access");
}

}  // namespace
}  // namespace kivo::cmd
