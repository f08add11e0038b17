// Showing a folder in the file browser. Commands ask through FolderOpener,
// so that the shell or a test can put another backend in its place.
//
// Threads: show_folder may run on any thread; the desktop's opener is one
// object for the whole run.
#pragma once

#include "kovra/error.hpp"
#include "kovra/fs.hpp"

namespace kovra_desktop {

class FolderOpener {
 public:
  virtual ~FolderOpener() = default;
  // Asks the system to show `folder` and answers as soon as it is known
  // whether anything will: it never waits for a file browser to close.
  // Fails with a text to show when nothing can show it.
  virtual kovra::Status show_folder(const kovra::fs::Path& folder) = 0;
};

// The desktop's own: the session's file manager over D-Bus
// (org.freedesktop.FileManager1), else the default application for folders
// (inode/directory), started without KOVRA_TOKEN in its environment. Fails
// with "no file manager is available to show {folder}" when there is
// neither, or with the reason the application could not be started.
FolderOpener& desktop_folder_opener();

}  // namespace kovra_desktop
