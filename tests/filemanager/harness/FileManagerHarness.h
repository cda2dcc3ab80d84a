/* FileManagerHarness: plays the file manager's part for a built Velmora extension module.
 *
 * It loads the module as Nautilus, Nemo and Caja load theirs (a GTypeModule that opens
 * the shared object, calls its *_module_initialize and *_module_list_types, and creates
 * one instance of the listed type), and hands the providers file-info objects of its own.
 * Like the file manager, a file whose extension info is invalidated is drawn again (its
 * emblems cleared and the info provider asked anew) from an idle callback on the main
 * context.
 *
 *   HarnessModule *module = harness_module_load(HARNESS_NAUTILUS, path, &error);
 *   GObject *file = harness_file_new(module, "/m/alice/tools", TRUE);
 *   harness_file_draw(file);            // then run the main loop until an emblem arrives
 */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

typedef enum { HARNESS_NAUTILUS, HARNESS_NEMO, HARNESS_CAJA } HarnessKind;

typedef struct HarnessModule HarnessModule;

/* Whether this build of the harness knows the file manager's extension library. */
gboolean harness_kind_available(HarnessKind kind);
const char *harness_kind_name(HarnessKind kind);

/* Loads the module and creates its provider; NULL with `error` set when it cannot. The
 * module stays loaded for the life of the process, as in the file manager: loading it
 * again gives the same module. */
HarnessModule *harness_module_load(HarnessKind kind, const char *path, GError **error);

/* A file-info object for a path (a file:// URI is made of it). */
GObject *harness_file_new(HarnessModule *module, const char *path, gboolean is_directory);
/* Asks the info provider about the file, after clearing what it added before. */
void harness_file_draw(GObject *file);
/* The emblems the provider added at the last drawing, joined by ",". Free with g_free. */
char *harness_file_emblems(GObject *file);
/* How many times the file was drawn. */
guint harness_file_draws(GObject *file);
/* The value the info provider last gave the file's attribute `name`; NULL when it never
 * gave one. A value stays across drawings until it is set anew, so one the provider fails
 * to clear goes on showing, as it may in a file manager. Free with g_free. */
char *harness_file_attribute(GObject *file, const char *name);

/* The column provider's columns, one line each: "name|attribute|label|description". An
 * empty string when the module provides none. Free with g_free. */
char *harness_column_text(HarnessModule *module);
/* How many of the columns harness_column_text was given were finalized when it dropped its
 * references to them. */
guint harness_columns_finalized(HarnessModule *module);

/* The menu provider's items for a selection (a GList of harness files), or for the folder
 * behind a background click when `files` is NULL and `folder` is given, written as
 * velmora-finder's menu command writes a menu: the title, then one line per item, "[on] "
 * or "[off] " and its label, "---" for a separator. An empty string when there are none.
 * Free with g_free. */
char *harness_menu_text(HarnessModule *module, GList *files, GObject *folder);
/* Activates the item with that label in the menu for the selection; FALSE when there is
 * no such item or it is not sensitive. */
gboolean harness_menu_activate(HarnessModule *module, GList *files, const char *label);

/* Runs the default main context until `done(data)` holds or `timeout_ms` passed. */
gboolean harness_run_until(gboolean (*done)(gpointer data), gpointer data, guint timeout_ms);
/* Runs the default main context for `ms` milliseconds. */
void harness_run_for(guint ms);

G_END_DECLS
