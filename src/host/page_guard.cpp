/*
 * Controls what the web view loads and how it takes dropped files. Three handlers deal with
 * navigation, new windows and failed loads. Four drag handlers share one DropState: the first
 * motion asks for the URI list, its arrival sends enter, later motions send over, and a drop asks
 * for the list again and sends drop once it arrives. A leave is held back until the event loop is
 * idle, since a drop may follow it.
 */
#include "host/page_guard.h"

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/log.h"
#include "app/app_handle.h"

namespace velmor::host {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_uri_list(GdkDragContext* ctx) {
  // Atoms are interned, so comparing them compares the names.
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

// One drag of files from outside the web view, from its first motion to its
// drop or leave (main thread only).
struct DropState {
  app::AppHandle* host = nullptr;
  bool active = false;    // a drag from outside offering files is over the view
  bool entered = false;   // the enter event went out (its paths arrived)
  bool dropping = false;  // dropped; waiting for the paths
  // A leave came; a new motion or a drop before the idle callback cancels it.
  bool leave_pending = false;
  double x = 0, y = 0;  // physical pixels
  std::vector<std::string> paths;

  // Leaves host and the last position alone. It also clears active, so a starting drag sets that
  // flag afterwards.
  void reset() {
    active = entered = dropping = leave_pending = false;
    paths.clear();
  }
  nlohmann::json position() const { return {{"x", x}, {"y", y}}; }
  void place(GtkWidget* view, int wx, int wy) {
    // Widget coordinates are logical: (100, 50) at scale 2 is stored as (200, 100).
    int s = gtk_widget_get_scale_factor(view);
    x = static_cast<double>(wx) * s;
    y = static_cast<double>(wy) * s;
  }
};

struct Guard {
  // TRUE says the decision is made here, FALSE leaves it to WebKit's default. The navigation step
  // does not look at the frame, so a preview address passes there even for the top-level document
  // and is refused at the response step.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && frame_navigation_allowed(uri)) return FALSE;
        app::log_bare(std::string("[janela] navegacao recusada: ") + (uri ? uri : "(sem endereco)"));
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (uri && is_page_uri(uri)) return FALSE;
        app::log_bare(std::string("[janela] documento principal recusado: ") + (uri ? uri : "(sem endereco)"));
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // A load that fails elsewhere keeps the page instead of showing an error page.
  static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer) {
    // TRUE suppresses WebKit's error page; a missing address counts as one from elsewhere.
    return uri && is_page_uri(uri) ? FALSE : TRUE;
  }

  static gboolean drag_motion(GtkWidget* view, GdkDragContext* ctx, gint wx, gint wy, guint time, gpointer data) {
    auto* st = static_cast<DropState*>(data);
    // The page's own drags (and drags out of it) stay with the web view.
    if (gtk_drag_get_source_widget(ctx) == view || !is_uri_list(ctx)) return FALSE;
    st->place(view, wx, wy);
    // A drag that returns before the idle callback runs goes on as the same drag, without a leave
    // and a second enter.
    st->leave_pending = false;
    // Until the paths arrive, further motions only move the stored position, which the enter event
    // then carries.
    if (!st->active) {
      st->reset();
      st->active = true;
      gtk_drag_get_data(view, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    } else if (st->entered) {
      st->host->emit(kDragOverEvent, {{"position", st->position()}});
    }
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static void drag_data_received(GtkWidget* view, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint,
                                 guint time, gpointer data) {
    auto* st = static_cast<DropState*>(data);
    if (!st->active) return;
    // Ends the signal here, so the web view does not handle the files itself.
    g_signal_stop_emission_by_name(view, "drag-data-received");
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(sel)) {
      for (gchar** u = uris; *u; ++u) {
        // Null for an address that is not a local file, which is skipped. Escapes are decoded:
        // a%20b.txt becomes "a b.txt".
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.emplace_back(path);
          g_free(path);
        }
      }
      g_strfreev(uris);
    }
    st->paths = std::move(paths);
    // Data is requested by the first motion and again by the drop, but enter goes out once. If the
    // drop comes before the first answer, one call sends enter and then drop, so the page still
    // sees them in order.
    if (!st->entered) {
      st->entered = true;
      st->host->emit(kDragEnterEvent, {{"paths", st->paths}, {"position", st->position()}});
    }
    if (st->dropping) {
      st->host->emit(kDragDropEvent, {{"paths", st->paths}, {"position", st->position()}});
      // The FALSE tells the source not to delete its files.
      gtk_drag_finish(ctx, TRUE, FALSE, time);
      st->reset();
    }
  }

  // The toolkit sends a leave before every drop: the leave goes out only when
  // no drop follows it.
  static void drag_leave(GtkWidget* view, GdkDragContext*, guint, gpointer data) {
    auto* st = static_cast<DropState*>(data);
    if (!st->active) return;
    g_signal_stop_emission_by_name(view, "drag-leave");
    st->leave_pending = true;
    g_idle_add(
        [](gpointer d) -> gboolean {
          auto* s = static_cast<DropState*>(d);
          if (s->active && s->leave_pending && !s->dropping) {
            // A drag that never sent enter ends silently, so the page gets no leave without an
            // enter.
            if (s->entered) s->host->emit(kDragLeaveEvent, nullptr);
            s->reset();
          }
          return G_SOURCE_REMOVE;
        },
        st);
  }

  static gboolean drag_drop(GtkWidget* view, GdkDragContext* ctx, gint wx, gint wy, guint time, gpointer data) {
    auto* st = static_cast<DropState*>(data);
    if (!st->active) return FALSE;
    st->leave_pending = false;
    st->dropping = true;
    st->place(view, wx, wy);
    // Returning TRUE promises a later gtk_drag_finish, which drag_data_received calls when this
    // data arrives.
    gtk_drag_get_data(view, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }
};

}  // namespace

bool is_page_uri(std::string_view uri) {
  // The slash closes the host name: an address that stops before it, or whose host name merely
  // begins the same way, does not match.
  const std::string origin = std::string(kPageOrigin) + "/";
  return starts_with(uri, origin);
}

bool frame_navigation_allowed(std::string_view uri) {
  if (is_page_uri(uri)) return true;
  if (starts_with(uri, "preview://") || starts_with(uri, "http://preview.localhost/")) return true;
  // These two are compared whole, so about:blank with a fragment is refused.
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  return starts_with(uri, std::string("blob:") + kPageOrigin + "/") || starts_with(uri, "blob:preview://");
}

// Call it once per view: a second call would replace the stored drop state and free the one the
// first handlers still use.
void guard_page(WebKitWebView* view, app::AppHandle& host) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(Guard::decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(Guard::create), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(Guard::load_failed), nullptr);
  // Lives as long as the window (the program).
  auto* st = new DropState{};  // NOLINT: freed with the view
  st->host = &host;
  g_object_set_data_full(G_OBJECT(view), "velmor-drop-state", st,
                         [](gpointer p) { delete static_cast<DropState*>(p); });
  g_signal_connect(view, "drag-motion", G_CALLBACK(Guard::drag_motion), st);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(Guard::drag_data_received), st);
  g_signal_connect(view, "drag-leave", G_CALLBACK(Guard::drag_leave), st);
  g_signal_connect(view, "drag-drop", G_CALLBACK(Guard::drag_drop), st);
}

}  // namespace velmor::host
