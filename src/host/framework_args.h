// Arguments that several framework areas (menus, the tray, notifications) read
// the same way: an icon and the page's channel for a handler.
#pragma once

#include <memory>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <nlohmann/json.hpp>

#include "app/output_channel.h"
#include "common/result.h"

namespace velmor::host {

class GtkHost;

// The image an icon argument names: an image resource id, encoded bytes, or
// {rgba, width, height}. A new reference (g_object_unref it).
Result<GdkPixbuf*> icon_from_arg(const nlohmann::json& icon);

// The page's channel named by a "__CHANNEL__:<id>" argument; null when the
// argument is missing or null; an error for any other value.
Result<std::shared_ptr<app::OutputChannel>> channel_arg(GtkHost& host, const nlohmann::json& value);

}  // namespace velmor::host
