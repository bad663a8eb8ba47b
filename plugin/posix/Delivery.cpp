// posix/Delivery.cpp - events reach the host through its delivery interface.
#include "KestroPlugins.h"
#include "Plugin.h"

void DeliverToHost(const TEventMessage& record, std::int32_t param) {
  const TalvexHost* host = Plugin().HostWindow;
  if (host && host->Deliver) host->Deliver(host->context, &record, param);
}
