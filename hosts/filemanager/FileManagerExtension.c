/* The Velmora extension of one file manager: an info provider that draws the badge of each
 * repository folder as an emblem, a column provider whose list-view column says the same
 * state in words (several emblems look alike at list-view size), and a menu provider that
 * offers the repository menu.
 * Built once per file manager from this one source; VELMORA_FILE_MANAGER selects the
 * file manager's extension library (their interfaces have the same shape), and the few
 * places where they differ are marked below. Both providers answer from FinderClient's
 * caches and never wait on the socket.
 *
 * Menus are offered for a selection of one item (or the folder behind a background
 * click): an action names one path, and items of several repositories have no menu in
 * common. */
#define G_LOG_DOMAIN "velmora-finder"

#include <string.h>

#include "FinderClient.h"

#define VELMORA_NAUTILUS 1
#define VELMORA_NEMO 2
#define VELMORA_CAJA 3

#if VELMORA_FILE_MANAGER == VELMORA_NAUTILUS
#include <nautilus-extension.h>
#define FM(name) nautilus_##name
#define FM_TYPE(name) NAUTILUS_TYPE_##name
typedef NautilusFileInfo FmFileInfo;
typedef NautilusInfoProvider FmInfoProvider;
typedef NautilusInfoProviderInterface FmInfoProviderInterface;
typedef NautilusMenuProvider FmMenuProvider;
typedef NautilusMenuProviderInterface FmMenuProviderInterface;
typedef NautilusColumnProvider FmColumnProvider;
typedef NautilusColumnProviderInterface FmColumnProviderInterface;
typedef NautilusOperationHandle FmOperationHandle;
typedef NautilusOperationResult FmOperationResult;
typedef NautilusMenu FmMenu;
typedef NautilusMenuItem FmMenuItem;
#define FM_OPERATION_COMPLETE NAUTILUS_OPERATION_COMPLETE
#define TYPE_NAME "VelmoraNautilusExtension"
/* GTK 4 menus built from these items have no separators. */
#define NEW_SEPARATOR(id) NULL
#define MENU_WINDOW_PARAMETER
#elif VELMORA_FILE_MANAGER == VELMORA_NEMO
#include <libnemo-extension/nemo-extension-types.h>
#include <libnemo-extension/nemo-file-info.h>
#include <libnemo-extension/nemo-info-provider.h>
#include <libnemo-extension/nemo-menu-provider.h>
#include <libnemo-extension/nemo-column-provider.h>
#define FM(name) nemo_##name
#define FM_TYPE(name) NEMO_TYPE_##name
typedef NemoFileInfo FmFileInfo;
typedef NemoInfoProvider FmInfoProvider;
typedef NemoInfoProviderInterface FmInfoProviderInterface;
typedef NemoMenuProvider FmMenuProvider;
typedef NemoMenuProviderInterface FmMenuProviderInterface;
typedef NemoColumnProvider FmColumnProvider;
typedef NemoColumnProviderInterface FmColumnProviderInterface;
typedef NemoOperationHandle FmOperationHandle;
typedef NemoOperationResult FmOperationResult;
typedef NemoMenu FmMenu;
typedef NemoMenuItem FmMenuItem;
#define FM_OPERATION_COMPLETE NEMO_OPERATION_COMPLETE
#define TYPE_NAME "VelmoraNemoExtension"
#define NEW_SEPARATOR(id) nemo_menu_item_new_separator(id)
#define MENU_WINDOW_PARAMETER GtkWidget *window,
#elif VELMORA_FILE_MANAGER == VELMORA_CAJA
#include <libcaja-extension/caja-extension-types.h>
#include <libcaja-extension/caja-file-info.h>
#include <libcaja-extension/caja-info-provider.h>
#include <libcaja-extension/caja-menu-provider.h>
#include <libcaja-extension/caja-column-provider.h>
#define FM(name) caja_##name
#define FM_TYPE(name) CAJA_TYPE_##name
typedef CajaFileInfo FmFileInfo;
typedef CajaInfoProvider FmInfoProvider;
typedef CajaInfoProviderIface FmInfoProviderInterface;
typedef CajaMenuProvider FmMenuProvider;
typedef CajaMenuProviderIface FmMenuProviderInterface;
typedef CajaColumnProvider FmColumnProvider;
typedef CajaColumnProviderIface FmColumnProviderInterface;
typedef CajaOperationHandle FmOperationHandle;
typedef CajaOperationResult FmOperationResult;
typedef CajaMenu FmMenu;
typedef CajaMenuItem FmMenuItem;
#define FM_OPERATION_COMPLETE CAJA_OPERATION_COMPLETE
#define TYPE_NAME "VelmoraCajaExtension"
/* Caja's extension menu items have no separator kind. */
#define NEW_SEPARATOR(id) NULL
#define MENU_WINDOW_PARAMETER GtkWidget *window,
#else
#error "VELMORA_FILE_MANAGER must name Nautilus, Nemo or Caja"
#endif

#define EMBLEM_PREFIX "emblem-velmora-"
#define ITEM_PREFIX "VelmoraFinder::"
/* The list-view column and the file attribute it shows. */
#define COLUMN_NAME "VelmoraExtension::lumatrove"
#define COLUMN_ATTRIBUTE "velmora_lumatrove"

/* One client per file-manager process: every window shares the connection and caches. */
static FinderClient *client;
/* Set by register_type(). It needs static storage because module_list_types() hands out its
   address, not its value. */
static GType extension_type;

/* The instance carries no state of its own: both providers work from the static client. */
typedef struct {
  GObject parent_instance;
} VelmoraExtension;

typedef struct {
  GObjectClass parent_class;
} VelmoraExtensionClass;

/* The client calls this with the object that update_file_info() passed to it. Invalidating makes
   the file manager drop the emblems and ask for the file's info again, which is how a later badge
   reaches the screen. */
static void invalidate_file_info(GObject *file_info) { FM(file_info_invalidate_extension_info)((FmFileInfo *)file_info); }

static FmOperationResult update_file_info(FmInfoProvider *provider, FmFileInfo *file, GClosure *update_complete,
                                          FmOperationHandle **handle) {
  (void)provider;
  (void)update_complete;
  (void)handle;
  char *uri = FM(file_info_get_uri)(file);
  const char *badge = finder_client_badge(client, G_OBJECT(file), uri, FM(file_info_is_directory)(file));
  g_free(uri);
  const char *words = NULL;
  if (badge) {
    char emblem[128];
    if ((gsize)g_snprintf(emblem, sizeof emblem, EMBLEM_PREFIX "%s", badge) < sizeof emblem) {
      FM(file_info_add_emblem)(file, emblem);
    }
    words = finder_client_label(client, badge);
  }
  /* Set for every file, also to nothing: the file manager keeps an attribute until it is
   * set again, and a badge that went must take its words with it. A changed badge
   * invalidates the file, which brings the drawing back here. */
  FM(file_info_add_string_attribute)(file, COLUMN_ATTRIBUTE, words ? words : "");
  return FM_OPERATION_COMPLETE;
}

static void cancel_update(FmInfoProvider *provider, FmOperationHandle *handle) {
  (void)provider;
  (void)handle; /* every update completes at once */
}

static void info_provider_init(gpointer g_iface, gpointer data) {
  (void)data;
  FmInfoProviderInterface *iface = g_iface;
  iface->update_file_info = update_file_info;
  iface->cancel_update = cancel_update;
}

/* The one column of the process, made at the first question and never released; the file
 * manager gets a reference of its own each time. Nemo's column (libnemo-extension 5.6)
 * frees its instance-private data with g_free when it is finalized, but that data is the
 * start of the block GLib took for the whole object from its slice allocator, not a block
 * of malloc's: the free hands a slice page (or a piece of one) that other objects still
 * live in to malloc, and the heap is corrupted, to crash later somewhere else. A column the
 * extension holds is never finalized, whatever the file manager does with its references. */
static GObject *column;

static GList *get_columns(FmColumnProvider *provider) {
  (void)provider;
  if (!column) column = G_OBJECT(FM(column_new)(COLUMN_NAME, COLUMN_ATTRIBUTE, "Lumatrove", "Repository state"));
  return g_list_append(NULL, g_object_ref(column));
}

static void column_provider_init(gpointer g_iface, gpointer data) {
  (void)data;
  FmColumnProviderInterface *iface = g_iface;
  iface->get_columns = get_columns;
}

/* What a click needs, as copies owned by the signal handler: the item outlives items_for(), which
   frees its own path before returning. */
typedef struct {
  char *name;
  char *path;
} ChosenAction;

/* Runs when the handler's closure goes away with its menu item, whether or not the item was ever
   chosen. */
static void chosen_action_free(gpointer data, GClosure *closure) {
  (void)closure;
  ChosenAction *chosen = data;
  g_free(chosen->name);
  g_free(chosen->path);
  g_free(chosen);
}

static void on_item_activated(FmMenuItem *item, gpointer data) {
  (void)item;
  ChosenAction *chosen = data;
  /* The client is checked again because module_shutdown() may have cleared it since the menu was
     built. */
  if (!client || !finder_client_send_action(client, chosen->name, chosen->path)) {
    g_warning("Velmora is not running; %s on %s was not passed on", chosen->name, chosen->path);
  }
}

/* The menu of one path as the file manager's items: one submenu titled as the menu. */
static GList *items_for(const char *uri) {
  if (!client || !uri) return NULL;
  const FinderMenu *menu = finder_client_menu(client, uri);
  if (!menu) return NULL;
  char *path = finder_client_path_for_uri(uri);
  FmMenu *submenu = FM(menu_new)();
  /* Starting as if a separator had just been added also merges repeated ones. In Nemo, separator,
     A, separator, separator, B becomes A, separator, B. A separator at the very end is kept. */
  gboolean last_was_separator = TRUE; /* no separator at the top */
  for (guint i = 0; i < menu->items->len; ++i) {
    const FinderMenuItem *entry = g_ptr_array_index(menu->items, i);
    char id[64];
    /* The index counts entries that are skipped too, so ids may have gaps but stay unique within
       the submenu. The longest, 20 bytes of text and 10 digits, fits the buffer easily. */
    g_snprintf(id, sizeof id, ITEM_PREFIX "item-%u", i);
    FmMenuItem *item = NULL;
    if (entry->state == FINDER_MENU_ITEM_SEPARATOR) {
      if (!last_was_separator) item = NEW_SEPARATOR(id);
      last_was_separator = TRUE;
      /* Reached for a merged separator and for file managers whose NEW_SEPARATOR is NULL; there
         must be an object for the append and unref below. */
      if (!item) continue;
    } else {
      item = FM(menu_item_new)(id, entry->title, "", NULL);
      /* Entries that are off or have no action name, such as status lines, are still shown, but
         greyed out and without a handler. */
      gboolean actionable = entry->state == FINDER_MENU_ITEM_ON && entry->name[0] != '\0';
      g_object_set(item, "sensitive", actionable, NULL);
      if (actionable) {
        ChosenAction *chosen = g_new0(ChosenAction, 1);
        chosen->name = g_strdup(entry->name);
        chosen->path = g_strdup(path);
        g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activated), chosen, chosen_action_free, 0);
      }
      last_was_separator = FALSE;
    }
    FM(menu_append_item)(submenu, item);
    /* The submenu took its own reference when the item was appended, so the one from creation is
       given up here; the same holds for the submenu and its parent item below. */
    g_object_unref(item);
  }
  g_free(path);
  FmMenuItem *top = FM(menu_item_new)(ITEM_PREFIX "menu", menu->title, "", NULL);
  FM(menu_item_set_submenu)(top, submenu);
  g_object_unref(submenu);
  /* The list and the reference to its one item pass to the caller, so top is not released here. */
  return g_list_append(NULL, top);
}

static GList *get_file_items(FmMenuProvider *provider, MENU_WINDOW_PARAMETER GList *files) {
  (void)provider;
#if VELMORA_FILE_MANAGER != VELMORA_NAUTILUS
  (void)window;
#endif
  /* Looking at the next link is enough to tell one item from several, without walking a large
     selection. */
  if (!files || files->next) return NULL;
  char *uri = FM(file_info_get_uri)(files->data);
  GList *items = items_for(uri);
  g_free(uri);
  return items;
}

static GList *get_background_items(FmMenuProvider *provider, MENU_WINDOW_PARAMETER FmFileInfo *current_folder) {
  (void)provider;
#if VELMORA_FILE_MANAGER != VELMORA_NAUTILUS
  (void)window;
#endif
  if (!current_folder) return NULL;
  char *uri = FM(file_info_get_uri)(current_folder);
  GList *items = items_for(uri);
  g_free(uri);
  return items;
}

static void menu_provider_init(gpointer g_iface, gpointer data) {
  (void)data;
  FmMenuProviderInterface *iface = g_iface;
  iface->get_file_items = get_file_items;
  iface->get_background_items = get_background_items;
}

static void extension_class_init(gpointer klass, gpointer data) {
  (void)klass;
  (void)data;
}

static void extension_instance_init(GTypeInstance *instance, gpointer klass) {
  (void)instance;
  (void)klass;
}

static void register_type(GTypeModule *module) {
  static const GTypeInfo info = {
      sizeof(VelmoraExtensionClass), NULL, NULL, extension_class_init, NULL, NULL, sizeof(VelmoraExtension), 0,
      extension_instance_init,       NULL,
  };
  static const GInterfaceInfo info_provider = {info_provider_init, NULL, NULL};
  static const GInterfaceInfo menu_provider = {menu_provider_init, NULL, NULL};
  static const GInterfaceInfo column_provider = {column_provider_init, NULL, NULL};
  extension_type = g_type_module_register_type(module, G_TYPE_OBJECT, TYPE_NAME, &info, 0);
  g_type_module_add_interface(module, extension_type, FM_TYPE(INFO_PROVIDER), &info_provider);
  g_type_module_add_interface(module, extension_type, FM_TYPE(MENU_PROVIDER), &menu_provider);
  g_type_module_add_interface(module, extension_type, FM_TYPE(COLUMN_PROVIDER), &column_provider);
}

G_MODULE_EXPORT void FM(module_initialize)(GTypeModule *module) {
  register_type(module);
  /* The guard keeps a repeated initialization from replacing, and leaking, a live client. An unset
     variable is passed on as NULL. */
  if (!client) client = finder_client_new(g_getenv("VELMORA_FINDER_SOCKET"), invalidate_file_info);
}

/* The column stays: releasing it would finalize it (see get_columns). */
G_MODULE_EXPORT void FM(module_shutdown)(void) { g_clear_pointer(&client, finder_client_free); }

/* Meaningful only after module_initialize(), as extension_type is 0 until then. The single
   variable serves as an array of one. */
G_MODULE_EXPORT void FM(module_list_types)(const GType **types, int *num_types) {
  *types = &extension_type;
  *num_types = 1;
}
