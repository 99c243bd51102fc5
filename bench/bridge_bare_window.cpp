// The peer of the window benchmark: a bare WebKitGTK window (default
// settings) showing the same static page; reports its first paint and the
// resident memory of its process tree. Built by bench/bridge.sh.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bridge_common.h"

namespace {
std::chrono::steady_clock::time_point g_start;

void OnPainted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
  std::printf("bare_first_paint_ms %.1f\n", ms);
  std::printf("bare_tree_rss_mib %.1f\n", rq::bench::TreeRssMiB());
  std::fflush(stdout);
  gtk_main_quit();
}
}  // namespace

int main() {
  g_start = std::chrono::steady_clock::now();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 490, 722);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::painted", G_CALLBACK(OnPainted), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "painted");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  gtk_container_add(GTK_CONTAINER(window), view);
  std::string html = std::string("<!doctype html><html><body style=\"color:#fafafa;font:14px monospace\">") +
                     rq::bench::kStaticBody +
                     "<script>requestAnimationFrame(()=>requestAnimationFrame(()=>"
                     "webkit.messageHandlers.painted.postMessage('')))</script></body></html>";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), "http://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
