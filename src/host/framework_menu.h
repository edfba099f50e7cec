// Menus the page builds ("plugin:menu|..."), shared with the tray, which shows
// one of them as its menu. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/output_channel.h"
#include "common/result.h"

namespace velmor::host {

class GtkHost;

// A new GTK menu showing the menu or submenu resource `rid`, kept in step with
// later changes to it (text, state, items). The caller owns the floating
// reference. Fails when `rid` names no menu.
Result<GtkWidget*> menu_widget_for(GtkHost& host, uint32_t rid);

// The image an icon argument names: an image resource id, encoded bytes, or
// {rgba, width, height}. A new reference (g_object_unref it).
Result<GdkPixbuf*> icon_from_arg(const nlohmann::json& icon);

// The page's channel named by a "__CHANNEL__:<id>" argument; null when the
// argument is missing or null; an error for any other value.
Result<std::shared_ptr<app::OutputChannel>> channel_arg(GtkHost& host, const nlohmann::json& value);

}  // namespace velmor::host
