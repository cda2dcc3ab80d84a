/* FinderClient: the file-manager extension's link to `velmora-finder serve`.
 *
 * It owns the one socket connection of the file-manager process and the caches built from
 * what the service pushes: the directories the extension watches, the badge of each path,
 * what each badge says in words, and the menu of each path. The file manager's providers ask it from the main thread and
 * get an answer from the caches at once; questions the caches cannot answer are sent to
 * the service, and when the answer arrives the client asks the file manager to draw the
 * file again (through the `invalidate` hook). Nothing here ever waits on the socket: every
 * read and write is asynchronous on the main context the client was created on.
 *
 * The client keeps a weak reference to every file-info object it was asked about, so that
 * it can find the object a pushed badge belongs to, re-ask for what is on screen after the
 * service restarts, and tell the service when no shown file of a directory is left.
 *
 *   FinderClient *client = finder_client_new(NULL, invalidate_file_info);
 *   const char *badge = finder_client_badge(client, G_OBJECT(file), uri, is_directory);
 *   const char *words = badge ? finder_client_label(client, badge) : NULL;
 */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

typedef struct FinderClient FinderClient;

typedef enum {
  FINDER_MENU_ITEM_ON,
  FINDER_MENU_ITEM_OFF,
  FINDER_MENU_ITEM_SEPARATOR,
} FinderMenuItemState;

typedef struct {
  FinderMenuItemState state;
  char *name;  /* the action sent back; empty for status lines and separators */
  char *title;
} FinderMenuItem;

typedef struct {
  char *title;
  GPtrArray *items; /* of FinderMenuItem*; empty with an empty title: no menu */
} FinderMenu;

/* Asks the file manager to run its info providers again for this file-info object. */
typedef void (*FinderInvalidateFunc)(GObject *file_info);

/* The socket at `socket_path`, or NULL for $XDG_RUNTIME_DIR/velmora/finder.sock. Connects
 * at once, in the background, and again with a bounded backoff whenever the connection is
 * lost. */
FinderClient *finder_client_new(const char *socket_path, FinderInvalidateFunc invalidate);
void finder_client_free(FinderClient *client);

/* The info provider's question: the badge identifier of the file (borrowed, valid until
 * control returns to the main loop), or NULL when there is none or it is not known yet.
 * Records the file and, when it lies in a watched directory and its badge was not asked
 * on this connection, asks the service (and the menu too, for folders). */
const char *finder_client_badge(FinderClient *client, GObject *file_info, const char *uri, gboolean is_directory);

/* What the badge `identifier` says in words ("Kept downloaded", "Downloading: 40%"), as
 * the service's table sent after the greeting gives it; NULL when the service sent none
 * for it. Borrowed until control returns to the main loop. */
const char *finder_client_label(FinderClient *client, const char *identifier);

/* The menu provider's question: the last menu the service pushed for the path of `uri`, or
 * NULL when none is known yet (it is then asked for, to be ready at the next right click)
 * or the service offers no menu for it. Borrowed until control returns to the main loop. */
const FinderMenu *finder_client_menu(FinderClient *client, const char *uri);

/* The user chose a menu item: sends `action` for the path. FALSE when the service is not
 * connected, so the choice could not be passed on. */
gboolean finder_client_send_action(FinderClient *client, const char *name, const char *path);

/* The file-system path of a file URI, when it is one the protocol can carry; NULL else. */
char *finder_client_path_for_uri(const char *uri);

/* Whether a connection is up and the service answered the greeting (for tests). */
gboolean finder_client_is_connected(FinderClient *client);

G_END_DECLS
