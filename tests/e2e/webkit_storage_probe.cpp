// Opens one address in a WebKit view under the program's name (so in quillmate's own web data) and prints the page's
// title once the page has set one that starts with "got:". The storage tests load a small page that shows what the
// origin's storage holds in its title, and stores a value when asked.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_title;
bool g_done = false;

void on_title(GObject* view, GParamSpec*, gpointer) {
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
    if (title && std::strncmp(title, "got:", 4) == 0) {
        g_title = title;
        g_done = true;
    }
}

gboolean give_up(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

gboolean check_done(gpointer) {
    if (!g_done) return G_SOURCE_CONTINUE;
    // A stored value reaches the disk shortly after the script ran.
    g_timeout_add(1500, give_up, nullptr);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: webkit_storage_probe <address>\n");
        return 2;
    }
    g_set_prgname("quillmate");
    if (!gtk_init_check(nullptr, nullptr)) return 3;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    g_timeout_add(20, check_done, nullptr);
    g_timeout_add_seconds(20, give_up, nullptr);
    gtk_main();
    std::printf("%s\n", g_done ? g_title.c_str() : "no title");
    return g_done ? 0 : 1;
}
