/*
 * Bundles references to the platform facilities so that the delegate takes them as one constructor
 * argument. The struct owns nothing: copying it copies the references, and both copies reach the
 * same objects.
 */
#pragma once

#include "common/clock.h"
#include "platform/alerts.h"
#include "platform/application.h"
#include "platform/bundle_info.h"
#include "platform/defaults_store.h"
#include "platform/late_start.h"
#include "platform/login_item.h"
#include "platform/notifications.h"
#include "platform/serial_number_source.h"
#include "platform/settings.h"
#include "platform/stamp_events.h"
#include "platform/standard_output.h"
#include "platform/status_bar.h"
#include "platform/system_info.h"
#include "platform/timer.h"
#include "platform/url_opener.h"
#include "platform/url_session.h"

namespace KELVORAN_Timestamp {

// The platform facilities that the delegate works with; each outlives the delegate.
struct Platform {
  // A reference member must be bound at initialisation and cannot be reseated, so the struct has
  // no assignment. A positional initialiser follows this order, so moving a member changes what
  // such an initialiser binds.
  Application& application;
  MainQueue& mainQueue;
  TimerScheduler& timers;
  StatusBar& statusBar;
  Alerts& alerts;
  UrlOpener& urlOpener;
  LoginItem& loginItem;
  SerialNumberSource& serialNumberSource;
  BundleInfo& bundleInfo;
  SystemInfo& systemInfo;
  Settings& settings;
  StandardOutput& standardOutput;
  Clock& clock;
  DefaultsStore& defaults;
  UrlSession& session;
  StampEvents& stampEvents;
  Sleeper& sleeper;
  NotificationCenter& notificationCenter;
  Workspace& workspace;
  LateStart& lateStart;
};

}  // namespace KELVORAN_Timestamp
