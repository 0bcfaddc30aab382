/*
 * The parser host: finds the sentence plug-ins, matches a sentence to its
 * kind, checks it, and has the kind fill a record. Kinds without plug-in are
 * parsed by the host's own tables.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nmea0183_parser/builtin_sentences.h"
#include "nmea0183_parser/nmea.h"
#include "nmea0183_parser/nmea_plugin.h"

#ifndef NMEA_DEFAULT_PLUGIN_DIR
/* Last resort, used when neither environment variable is set and the path of this library cannot
   be turned into a directory. The #ifndef lets a build supply its own path. */
#define NMEA_DEFAULT_PLUGIN_DIR "/usr/lib/corvane/nmea"
#endif

#define NMEA_EXPORT_API __attribute__((visibility("default")))

/* One parseable sentence type, in one of two forms: either `builtin` is set and the four function
   pointers are NULL, or `builtin` is NULL and all four are set. allocateRecord, freeRecord and
   parseField choose their branch by testing `builtin`, so an entry that mixes the forms would
   break them. */
typedef struct Kind {
    char id[NMEA_TYPE_WORD_LENGTH + 1];
    /* Always keyOf(id); sorting, searching and the duplicate test compare this number and not the
       text. */
    uint64_t key;
    const nmea_sentence_kind* builtin; /* NULL for a plug-in */
    nmea_plugin_allocate_fn allocate;
    nmea_plugin_set_default_fn setDefault;
    nmea_plugin_free_fn freeData;
    nmea_plugin_parse_fn parse;
} Kind;

/* The table of known kinds. It is filled while only the loading thread can see it and is not
   changed once it is published in g_registry, which is why lookups need no lock. */
typedef struct Registry {
    struct Registry* previous; /* the registry this one replaced, kept for records still in use */
    char dir[PATH_MAX];
    size_t count;
    Kind kinds[]; /* sorted by key */
} Registry;

/* The host's object behind one record: the record's fields point into `text`. */
typedef struct RecordParser {
    /* Must stay the first member: nmea_free casts the record's `parser` pointer, which points
       here, back to a RecordParser. */
    nmea_parser_s base;
    /* Points into a Registry, so it relies on registries never being freed. */
    const Kind* kind;
    /* Backs the `prefix` pointer of the record header, so it has to live exactly as long as the
       record. */
    char prefix[NMEA_TYPE_WORD_LENGTH + 1];
    char text[];
} RecordParser;

/* Written with release and read with acquire order, so a thread that sees the pointer also sees
   the finished table behind it. */
static _Atomic(Registry*) g_registry = NULL;
/* Serialises loading and replacing the registry. Parsing takes it only while no registry exists
   yet. */
static pthread_mutex_t g_loadMutex = PTHREAD_MUTEX_INITIALIZER;

/* An identifier of up to 8 characters as one number, for quick look-ups. */
static uint64_t keyOf(const char* id, size_t length)
{
    /* Each character takes one byte, the first one highest: "GGA" becomes 0x474741. Identifiers
       contain no zero bytes, so two different ones of up to 8 characters cannot share a key. */
    uint64_t key = 0;
    for (size_t i = 0; i < length && i < NMEA_TYPE_WORD_LENGTH; ++i) {
        key = (key << 8) | (unsigned char)id[i];
    }
    return key;
}

static int validId(const char* id)
{
    size_t length = strlen(id);
    if (length == 0 || length > NMEA_TYPE_WORD_LENGTH) {
        return 0;
    }
    for (size_t i = 0; i < length; ++i) {
        char c = id[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return 0;
        }
    }
    return 1;
}

/* Binary search over the half-open range [low, high). It works only after loadRegistry has sorted
   the kinds, so it must not be used while a registry is being filled. */
static const Kind* findKind(const Registry* registry, uint64_t key)
{
    size_t low = 0;
    size_t high = registry->count;
    while (low < high) {
        size_t middle = (low + high) / 2;
        uint64_t k = registry->kinds[middle].key;
        if (k == key) {
            return &registry->kinds[middle];
        }
        if (k < key) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return NULL;
}

static int compareKinds(const void* a, const void* b)
{
    uint64_t ka = ((const Kind*)a)->key;
    uint64_t kb = ((const Kind*)b)->key;
    /* Compared rather than subtracted, because the difference of two 64-bit keys does not fit the
       int result. */
    return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

static int compareNames(const void* a, const void* b)
{
    /* The sorted elements are themselves char pointers, so qsort passes pointers to pointers. */
    return strcmp(*(char* const*)a, *(char* const*)b);
}

static int isPluginFileName(const char* name)
{
    size_t length = strlen(name);
    /* Prefix and suffix take 9 + 3 = 12 characters, so "length > 12" asks for at least one
       character between them; "sentence_.so" is refused. */
    return strncmp(name, "sentence_", 9) == 0 && length > 12 && strcmp(name + length - 3, ".so") == 0;
}

/* Adds `kind` unless its identifier is taken (the first one found wins). */
static int addKind(Registry* registry, const Kind* kind)
{
    /* A linear scan, since the entries are not sorted until everything has been added. */
    for (size_t i = 0; i < registry->count; ++i) {
        if (registry->kinds[i].key == kind->key) {
            return 0;
        }
    }
    /* There is no capacity test here: loadRegistry reserves one slot per plug-in file and one per
       built-in kind, and each of them is added at most once. */
    registry->kinds[registry->count++] = *kind;
    return 1;
}

/* Opens one plug-in, asks it for its identifier and adds it. Returns 1 when it was added and 0
   otherwise, so the caller can sum the results; a plug-in that fails is reported and skipped
   without stopping the others. */
static int loadPlugin(Registry* registry, const char* path)
{
    /* RTLD_NOW makes unresolved symbols fail here and not in the middle of a parse. RTLD_LOCAL
       keeps the plug-ins apart, as they all export the same names. */
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) {
        fprintf(stderr, "nmea0183: ERROR, cannot load plug-in %s: %s\n", path, dlerror());
        return 0;
    }
    Kind kind;
    memset(&kind, 0, sizeof(kind));
    nmea_plugin_init_fn init = (nmea_plugin_init_fn)dlsym(handle, "init");
    kind.allocate = (nmea_plugin_allocate_fn)dlsym(handle, "allocate_data");
    kind.setDefault = (nmea_plugin_set_default_fn)dlsym(handle, "set_default");
    kind.freeData = (nmea_plugin_free_fn)dlsym(handle, "free_data");
    kind.parse = (nmea_plugin_parse_fn)dlsym(handle, "parse");
    if (init == NULL || kind.allocate == NULL || kind.setDefault == NULL || kind.freeData == NULL || kind.parse == NULL) {
        fprintf(stderr, "nmea0183: ERROR, plug-in %s lacks an entry point\n", path);
        dlclose(handle);
        return 0;
    }
    /* init only needs somewhere to write its identifier, so it gets a temporary parser object.
       Zeroing it first pads identifiers shorter than 8 characters with NUL bytes. */
    nmea_parser_s scratch;
    memset(&scratch, 0, sizeof(scratch));
    init(&scratch);
    memcpy(kind.id, scratch.type_word, NMEA_TYPE_WORD_LENGTH);
    /* type_word has no terminator when the identifier fills all 8 bytes; the ninth byte of `id`
       supplies it. */
    kind.id[NMEA_TYPE_WORD_LENGTH] = '\0';
    if (!validId(kind.id)) {
        fprintf(stderr, "nmea0183: ERROR, plug-in %s has an invalid identifier\n", path);
        dlclose(handle);
        return 0;
    }
    kind.key = keyOf(kind.id, strlen(kind.id));
    if (!addKind(registry, &kind)) {
        fprintf(stderr, "nmea0183: ERROR, plug-in %s: identifier %s already loaded\n", path, kind.id);
        dlclose(handle);
        return 0;
    }
    /* The handle stays open: records of this kind may live as long as the process. */
    return 1;
}

/* Collects the matching file names of `dir`, sorted. The caller frees each name and then the
   array, which is NULL when nothing was collected. An unreadable directory counts as one without
   plug-ins. */
static size_t listPlugins(const char* dir, char*** names)
{
    *names = NULL;
    DIR* d = opendir(dir);
    if (d == NULL) {
        fprintf(stderr, "nmea0183: ERROR, cannot open plug-in directory %s\n", dir);
        return 0;
    }
    size_t count = 0;
    size_t capacity = 0;
    struct dirent* entry;
    while ((entry = readdir(d)) != NULL) {
        if (!isPluginFileName(entry->d_name)) {
            continue;
        }
        if (count == capacity) {
            size_t grown = capacity == 0 ? 64 : capacity * 2;
            char** bigger = realloc(*names, grown * sizeof(char*));
            if (bigger == NULL) {
                /* Out of memory: the names gathered so far are still valid and are used. */
                break;
            }
            *names = bigger;
            capacity = grown;
        }
        (*names)[count] = strdup(entry->d_name);
        if ((*names)[count] != NULL) {
            ++count;
        }
    }
    closedir(d);
    if (count > 0) {
        /* readdir gives no fixed order. Sorting makes the load order repeatable, and with it the
           choice between two plug-ins that claim the same identifier. */
        qsort(*names, count, sizeof(char*), compareNames);
    }
    return count;
}

/* The result may point into `buffer`, into the environment or at a constant, so the caller must
   neither free it nor keep it beyond the life of `buffer`. */
static const char* defaultDir(char* buffer, size_t size)
{
    const char* dir = getenv("CORVANE_NMEA_PLUGIN_DIR");
    /* A variable that is set but empty is treated as not set. */
    if (dir != NULL && dir[0] != '\0') {
        return dir;
    }
    const char* root = getenv("CORVANE_ROOT");
    if (root != NULL && root[0] != '\0') {
        snprintf(buffer, size, "%s/lib/nmea", root);
        return buffer;
    }
    /* Installed, the plug-ins sit in nmea/ beside this library, wherever the
     * installation root was put. */
    Dl_info self;
    /* dladdr on a function of this library tells which file it was loaded from:
       /opt/app/lib/libhost.so leads to /opt/app/lib/nmea. A path without a slash, or one too long
       for the buffer, falls through to the fixed default. */
    if (dladdr((void*)defaultDir, &self) != 0 && self.dli_fname != NULL) {
        const char* slash = strrchr(self.dli_fname, '/');
        if (slash != NULL && snprintf(buffer, size, "%.*s/nmea", (int)(slash - self.dli_fname), self.dli_fname) <
                                 (int)size) {
            return buffer;
        }
    }
    return NMEA_DEFAULT_PLUGIN_DIR;
}

/* Builds a registry from the plug-ins of `dir`, then the host's own kinds. */
static Registry* loadRegistry(const char* dir, size_t* pluginCount)
{
    char** names;
    size_t nameCount = listPlugins(dir, &names);
    /* Sized for the case that every file and every built-in kind is added. calloc also starts
       `count` at 0. */
    Registry* registry = calloc(1, sizeof(Registry) + (nameCount + NMEA_BUILTIN_KIND_COUNT) * sizeof(Kind));
    if (registry == NULL) {
        for (size_t i = 0; i < nameCount; ++i) {
            free(names[i]);
        }
        free(names);
        return NULL;
    }
    /* Copied because `dir` may belong to the caller or to a buffer on the stack of install. */
    snprintf(registry->dir, sizeof(registry->dir), "%s", dir);
    *pluginCount = 0;
    for (size_t i = 0; i < nameCount; ++i) {
        char path[PATH_MAX];
        if (snprintf(path, sizeof(path), "%s/%s", dir, names[i]) < (int)sizeof(path)) {
            *pluginCount += (size_t)loadPlugin(registry, path);
        }
        free(names[i]);
    }
    free(names);
    /* Added after the plug-ins on purpose: addKind refuses a taken identifier, so a plug-in
       replaces the built-in parser of the same name. */
    for (size_t i = 0; i < NMEA_BUILTIN_KIND_COUNT; ++i) {
        Kind kind;
        memset(&kind, 0, sizeof(kind));
        kind.builtin = NMEA_BUILTIN_KINDS[i];
        snprintf(kind.id, sizeof(kind.id), "%s", kind.builtin->id);
        kind.key = keyOf(kind.id, strlen(kind.id));
        addKind(registry, &kind);
    }
    /* Must come after the last addKind and before the registry is published, since findKind
       depends on the order. */
    qsort(registry->kinds, registry->count, sizeof(Kind), compareKinds);
    return registry;
}

/* Replaced registries are never freed: records in use still point at their kinds. */
static Registry* install(const char* dir, size_t* pluginCount)
{
    char buffer[PATH_MAX];
    if (dir == NULL) {
        dir = defaultDir(buffer, sizeof(buffer));
    }
    /* Called with g_loadMutex held. When loading fails, the registry in use stays in place. */
    Registry* registry = loadRegistry(dir, pluginCount);
    if (registry != NULL) {
        /* Linked before the store below, because other threads can read the new registry from then
           on. */
        registry->previous = atomic_load_explicit(&g_registry, memory_order_acquire);
        atomic_store_explicit(&g_registry, registry, memory_order_release);
    }
    return registry;
}

/* Returns the current registry and loads the default one on first use. A failed load leaves
   g_registry NULL, so the next call tries again. */
static const Registry* registry(void)
{
    Registry* current = atomic_load_explicit(&g_registry, memory_order_acquire);
    if (current != NULL) {
        return current;
    }
    pthread_mutex_lock(&g_loadMutex);
    /* Looked up again under the lock: another thread may have finished loading while this one
       waited. */
    current = atomic_load_explicit(&g_registry, memory_order_acquire);
    if (current == NULL) {
        size_t pluginCount = 0;
        current = install(NULL, &pluginCount);
    }
    pthread_mutex_unlock(&g_loadMutex);
    return current;
}

/* A directory without plug-ins still replaces the registry, with the built-in kinds alone. The
   result is therefore 0 both then and when no memory was left for a new registry. */
NMEA_EXPORT_API int nmea_set_plugin_dir(const char* dir)
{
    size_t pluginCount = 0;
    pthread_mutex_lock(&g_loadMutex);
    install(dir, &pluginCount);
    pthread_mutex_unlock(&g_loadMutex);
    return (int)pluginCount;
}

NMEA_EXPORT_API const char* nmea_plugin_dir(void)
{
    const Registry* current = registry();
    /* The text belongs to the registry and stays valid after a later nmea_set_plugin_dir, though
       it then names the former directory. */
    return current != NULL ? current->dir : "";
}

static int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

/*
 * Checks the frame of `sentence` (start character, printable bytes, optional
 * checksum) and finds where its data ends. Returns the length of the data
 * after the start character, or -1 when the frame is not acceptable.
 */
static long checkFrame(const char* sentence, size_t length, int checkChecksum)
{
    while (length > 0 && (sentence[length - 1] == '\r' || sentence[length - 1] == '\n')) {
        --length;
    }
    if (length < 2 || (sentence[0] != '$' && sentence[0] != '!')) {
        return -1;
    }
    unsigned char sum = 0;
    size_t end = 1;
    for (; end < length && sentence[end] != '*'; ++end) {
        unsigned char c = (unsigned char)sentence[end];
        /* Control characters and DEL are refused; bytes from 0x80 up are let through. */
        if (c < 0x20 || c == 0x7F) {
            return -1;
        }
        sum ^= c;
    }
    if (checkChecksum) {
        /* `end` stands on the '*', or equals `length` when there is none, so this one test covers
           both cases. For "$A*41", end is 2 and length 5, and the digits give 4 * 16 + 1 = 65, the
           code of 'A'. */
        if (end + 3 != length) {
            return -1; /* no checksum, or not two characters after the '*' */
        }
        int high = hexValue(sentence[end + 1]);
        int low = hexValue(sentence[end + 2]);
        if (high < 0 || low < 0 || (unsigned)(high * 16 + low) != sum) {
            return -1;
        }
    }
    /* The start character is not counted. Without the checksum test, whatever follows a '*' is
       simply left out of the data. */
    return (long)end - 1;
}

/* The kind of an address field: a whole proprietary identifier, else the type after a 2-letter talker. */
static const Kind* kindOfAddress(const Registry* reg, const char* address, size_t length)
{
    /* keyOf ignores characters past the eighth, so a longer address has to be refused before it
       could match a shorter identifier. */
    if (length == 0 || length > NMEA_TYPE_WORD_LENGTH) {
        return NULL;
    }
    for (size_t i = 0; i < length; ++i) {
        char c = address[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return NULL;
        }
    }
    /* The whole address is tried first. "GPGGA" is then looked up as "GGA", while five-character
       addresses starting with 'P', such as "PRDID", get no second try. */
    const Kind* kind = findKind(reg, keyOf(address, length));
    if (kind == NULL && length == 5 && address[0] != 'P') {
        kind = findKind(reg, keyOf(address + 2, 3));
    }
    return kind;
}

static void* allocateRecord(const Kind* kind, nmea_parser_s* parser)
{
    /* Cleared so that a pointer still NULL after the call means failure; the return value of the
       entry point is not looked at. */
    parser->data = NULL;
    if (kind->builtin != NULL) {
        nmea_kind_allocate(kind->builtin, parser);
    } else {
        kind->allocate(parser);
    }
    if (parser->data == NULL) {
        return NULL;
    }
    if (kind->builtin != NULL) {
        nmea_kind_set_default(kind->builtin, parser);
    } else {
        kind->setDefault(parser);
    }
    return parser->data;
}

/* A plug-in's record goes back to the plug-in that allocated it, as only that one knows how it was
   obtained. */
static void freeRecord(const Kind* kind, void* record)
{
    if (kind->builtin != NULL) {
        free(record);
    } else {
        kind->freeData(record);
    }
}

static void parseField(const Kind* kind, nmea_parser_s* parser, char* text, int index)
{
    /* Built-in kinds get the record itself, whereas plug-ins get the parser object and reach the
       record through its `data`. */
    if (kind->builtin != NULL) {
        nmea_kind_parse(kind->builtin, parser->data, text, index);
    } else {
        kind->parse(parser, text, index);
    }
}

NMEA_EXPORT_API nmea_s* nmea_parse(const char* sentence, int length, int check_checksum, void* user)
{
    (void)user;
    if (sentence == NULL || length <= 0) {
        return NULL;
    }
    /* Bounded by `length`, so the input needs no terminator. The size limit applies to what comes
       before the first NUL. */
    size_t size = strnlen(sentence, (size_t)length);
    if (size > NMEA_MAX_SENTENCE_LENGTH) {
        return NULL;
    }
    long dataLength = checkFrame(sentence, size, check_checksum);
    if (dataLength < 0) {
        return NULL;
    }
    const char* data = sentence + 1;
    const char* comma = memchr(data, ',', (size_t)dataLength);
    /* Without a comma the whole data is the address. */
    size_t addressLength = comma != NULL ? (size_t)(comma - data) : (size_t)dataLength;
    const Registry* reg = registry();
    if (reg == NULL) {
        return NULL;
    }
    const Kind* kind = kindOfAddress(reg, data, addressLength);
    if (kind == NULL) {
        return NULL;
    }

    /* For "$GPGGA,1,2" the data has 9 bytes and the address 5, which leaves 9 - 5 - 1 = 3 for
       "1,2". */
    size_t fieldsLength = comma != NULL ? (size_t)dataLength - addressLength - 1 : 0;
    RecordParser* parser = malloc(sizeof(RecordParser) + fieldsLength + 1);
    if (parser == NULL) {
        return NULL;
    }
    memcpy(parser->base.type_word, kind->id, NMEA_TYPE_WORD_LENGTH);
    parser->kind = kind;
    memcpy(parser->prefix, kind->id, sizeof(parser->prefix));
    if (fieldsLength > 0) {
        /* The fields are copied because they are cut up in place and because text pointers of the
           record must outlive the caller's buffer. */
        memcpy(parser->text, comma + 1, fieldsLength);
    }
    parser->text[fieldsLength] = '\0';

    nmea_s* record = allocateRecord(kind, &parser->base);
    if (record == NULL) {
        fprintf(stderr, "nmea0183: ERROR, no record for a %s sentence (out of memory)\n", kind->id);
        free(parser);
        return NULL;
    }
    /* The header is filled only now, since setting the defaults clears the record first. */
    record->parser = &parser->base;
    record->errors = 0;
    record->prefix = parser->prefix;

    /* A sentence without fields gives a record of defaults; empty fields keep theirs. */
    if (comma != NULL) {
        char* field = parser->text;
        char* end = parser->text + fieldsLength;
        int index = 0;
        /* Cuts the text at each comma and hands on the non-empty pieces. "1,,3" gives field 0 "1"
           and field 2 "3": the empty field is skipped but still counted, so the indexes match the
           positions in the sentence. */
        for (;;) {
            char* next = memchr(field, ',', (size_t)(end - field));
            if (next != NULL) {
                *next = '\0';
            }
            if (field[0] != '\0') {
                parseField(kind, &parser->base, field, index);
            }
            if (next == NULL) {
                break;
            }
            field = next + 1;
            ++index;
        }
    }
    return record;
}

NMEA_EXPORT_API void nmea_free(nmea_s* record)
{
    if (record == NULL) {
        return;
    }
    RecordParser* parser = (RecordParser*)record->parser;
    /* The record goes first: its kind is read from the parser object, which also holds the texts
       the record points at. */
    freeRecord(parser->kind, record);
    free(parser);
}
