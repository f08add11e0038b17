// kovra-drag-source: drags files onto a point of the screen the way a file
// manager does, for the window tests. It opens a small window offering the
// paths as a "text/uri-list" drag, then moves the real pointer with XTest:
// press on its window, move to the target point, release there (a drop), or
// with --leave move back and release on its own window (no drop).
//
//   kovra-drag-source X Y [--leave] PATH...
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Drag {
  std::vector<std::string> uris;
  int to_x = 0, to_y = 0;
  bool leave = false;
  int from_x = 0, from_y = 0;
  int step = 0;
  Display* display = nullptr;
};

constexpr int kMoves = 12;

void move(Drag& d, int x, int y) {
  XTestFakeMotionEvent(d.display, -1, x, y, CurrentTime);
  XFlush(d.display);
}

// One step of the pointer's path every 40 ms.
gboolean tick(gpointer data) {
  auto& d = *static_cast<Drag*>(data);
  int s = d.step++;
  auto towards = [&](int from, int to, int i) { return from + (to - from) * i / kMoves; };
  if (s == 0) {
    move(d, d.from_x, d.from_y);
  } else if (s == 1) {
    XTestFakeButtonEvent(d.display, 1, True, CurrentTime);
    XFlush(d.display);
  } else if (s <= 1 + kMoves) {
    int i = s - 1;
    move(d, towards(d.from_x, d.to_x, i), towards(d.from_y, d.to_y, i));
  } else if (d.leave && s <= 1 + 2 * kMoves) {
    int i = s - 1 - kMoves;
    move(d, towards(d.to_x, d.from_x, i), towards(d.to_y, d.from_y, i));
  } else if (s <= 4 + 2 * kMoves) {
    // Linger, so the target has asked for the data before the release.
  } else if (s == 5 + 2 * kMoves) {
    XTestFakeButtonEvent(d.display, 1, False, CurrentTime);
    XFlush(d.display);
  } else if (s > 30 + 2 * kMoves) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
  auto& d = *static_cast<Drag*>(user);
  std::vector<gchar*> uris;
  for (auto& uri : d.uris) uris.push_back(uri.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: kovra-drag-source X Y [--leave] PATH...\n");
    return 2;
  }
  Drag d;
  d.to_x = std::atoi(argv[1]);
  d.to_y = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--leave") {
      d.leave = true;
      continue;
    }
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri) d.uris.push_back(uri);
    g_free(uri);
  }
  d.display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(window), 1100, 720);
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_get), &d);
  gtk_widget_show_all(window);
  d.from_x = 1180;
  d.from_y = 800;
  g_timeout_add(
      300,
      [](gpointer data) -> gboolean {
        g_timeout_add(40, tick, data);
        return G_SOURCE_REMOVE;
      },
      &d);
  gtk_main();
  return 0;
}
