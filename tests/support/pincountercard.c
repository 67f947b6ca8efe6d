/* A PKCS#11 module for tests that plays a smart card's PIN counter in front of SoftHSM2 (which
 * has none): it passes every call to the SoftHSM2 module and keeps, in a state file shared by
 * every process that loads it,
 *   tries=N         the tries left (0: the PIN is locked and no login reaches the token)
 *   max=N           the tries a good login restores
 *   refusal=NAME    the code a wrong PIN gets while tries remain: INCORRECT (CKR_PIN_INCORRECT),
 *                   LOCKED (CKR_PIN_LOCKED), or a number (0x30 for CKR_DEVICE_ERROR, ...)
 *   fail-sign-at=N  the N-th C_SignInit of a process fails with CKR_DEVICE_ERROR (0: never)
 * C_GetTokenInfo reports the counter as a card does: CKF_USER_PIN_COUNT_LOW below max,
 * CKF_USER_PIN_FINAL_TRY at 1, CKF_USER_PIN_LOCKED at 0. Every C_Login is logged.
 *
 * Environment:
 *   ORVANE_TEST_CARD_STATE    the state file (unset: no counter, the calls just pass)
 *   ORVANE_TEST_CARD_LOG      the login log, one line per C_Login:
 *                             "C_Login user=<type> pin=<FNV-1a of the PIN, 8 hex> rv=0x<code> tries=<left>"
 *                             (pin=none without a PIN); the PIN itself is never written
 *   ORVANE_TEST_CARD_CHATTER  "1": writes a line to standard output on every call, as card
 *                             middleware with its debug output on stdout does
 *   ORVANE_TEST_CARD_MODULE   the module behind it (default: SoftHSM2)
 */
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The module loaded behind this one when ORVANE_TEST_CARD_MODULE is unset or empty. */
#define DEFAULT_INNER_MODULE "/usr/lib/softhsm/libsofthsm2.so"

/* The function table handed out by C_GetFunctionList. load_inner fills it once the inner module
   has loaded: most entries forward unchanged, and C_Login, C_GetTokenInfo and C_SignInit point at
   the card_ functions. */
static CK_FUNCTION_LIST g_list;
/* The inner module's own function table. Every forwarded call goes through it. It stays NULL until
   load_inner succeeds, and load_inner uses that to skip loading a second time. */
static CK_FUNCTION_LIST *g_inner;
/* Keeps this process's threads from interleaving their reads and updates of the state file, and
   their increments of g_signInits. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
/* Counts the C_SignInit calls this process has made since it loaded the module. Nothing resets it,
   so fail-sign-at counts across sessions and logins. */
static long g_signInits;

/* One reading of the state file. read_state fills every field, using defaults for the keys the
   file lacks. */
struct card_state
{
    /* Tries left. Zero or below means locked. */
    long tries;
    /* The value tries returns to after a good login. It is also the bar below which C_GetTokenInfo
       reports a low count. */
    long max;
    /* The code card_Login returns for a wrong PIN while tries remain. */
    CK_RV refusal;
    /* Which C_SignInit of the process fails (1-based). Zero or below disables it. */
    long failSignAt;
};

/* Treats an empty variable as unset, so callers only need to check for NULL. */
static const char *environment(const char *name)
{
    const char *value = getenv(name);
    return value != NULL && *value != '\0' ? value : NULL;
}

/* Loops because write may accept fewer bytes than asked. It stops silently at the first error or
   zero-byte write, so the rest of the text is dropped. */
static void write_text(int fd, const char *text)
{
    size_t left = strlen(text);
    while (left > 0) {
        const ssize_t written = write(fd, text, left);
        if (written <= 0)
            return;
        text += written;
        left -= (size_t)written;
    }
}

/* Writes straight to file descriptor 1 instead of stdio, so the line appears at once, mixed into
   whatever the host program prints. Any value other than exactly "1" keeps it quiet. */
static void chatter(const char *call)
{
    const char *on = environment("ORVANE_TEST_CARD_CHATTER");
    if (on == NULL || strcmp(on, "1") != 0)
        return;
    char line[160];
    /* snprintf truncates to 160 bytes, which is more than this fixed text plus any call name used
       here. */
    snprintf(line, sizeof line, "orvane test card: %s called, debug output follows on stdout\n", call);
    write_text(STDOUT_FILENO, line);
}

/* Maps the refusal key's value to a return code. Only the two exact words are names. Anything else
   goes through strtoul with base 0, so "0x30", "48" and "060" all give the same code, and the hex
   that write_state saves reads back here. */
static CK_RV refusal_code(const char *name)
{
    if (strcmp(name, "INCORRECT") == 0)
        return CKR_PIN_INCORRECT;
    if (strcmp(name, "LOCKED") == 0)
        return CKR_PIN_LOCKED;
    return (CK_RV)strtoul(name, NULL, 0);
}

/* 1 when a state file is named and read, 0 when the counter is off. */
static int read_state(struct card_state *state)
{
    /* The path is read on every call, so a test can point the module at another file, or turn the
       counter off, between calls in the same process. */
    const char *path = environment("ORVANE_TEST_CARD_STATE");
    /* Defaults are set before any early return. Callers therefore always get a fully filled state,
       even when the counter is off; card_Login then logs tries=3. */
    state->tries = state->max = 3;
    state->refusal = CKR_PIN_INCORRECT;
    state->failSignAt = 0;
    if (path == NULL)
        return 0;
    /* A named file that cannot be opened also turns the counter off: calls pass through uncounted
       until the file exists. */
    FILE *file = fopen(path, "r");
    if (file == NULL)
        return 0;
    char line[128];
    /* Lines longer than 127 characters are split across fgets calls, and each piece is parsed as
       its own line. Lines without '=' and unknown keys are skipped, and a repeated key keeps its
       last value. */
    while (fgets(line, sizeof line, file) != NULL) {
        /* Cuts at the first CR or LF, so files written with either line ending parse the same. */
        line[strcspn(line, "\r\n")] = '\0';
        char *value = strchr(line, '=');
        if (value == NULL)
            continue;
        *value++ = '\0';
        /* strtol stops at the first non-digit, so "tries=2x" reads as 2. A value with no digits
           reads as 0, which for tries means locked. */
        if (strcmp(line, "tries") == 0)
            state->tries = strtol(value, NULL, 10);
        else if (strcmp(line, "max") == 0)
            state->max = strtol(value, NULL, 10);
        else if (strcmp(line, "refusal") == 0)
            state->refusal = refusal_code(value);
        else if (strcmp(line, "fail-sign-at") == 0)
            state->failSignAt = strtol(value, NULL, 10);
    }
    fclose(file);
    return 1;
}

/* Rewrites the whole file from the in-memory state. "w" truncates first, so keys the file held
   that read_state ignores are lost, and a refusal given by name is saved as its number. */
static void write_state(const struct card_state *state)
{
    const char *path = environment("ORVANE_TEST_CARD_STATE");
    FILE *file = path != NULL ? fopen(path, "w") : NULL;
    if (file == NULL)
        return;
    /* The refusal is written as 0x-prefixed hex, the form refusal_code parses back with strtoul. */
    fprintf(file, "tries=%ld\nmax=%ld\nrefusal=0x%lx\nfail-sign-at=%ld\n", state->tries, state->max,
            (unsigned long)state->refusal, state->failSignAt);
    fclose(file);
}

/* 32-bit FNV-1a over the PIN bytes. The log uses it so tests can tell which PIN was tried without
   the PIN being written. */
static unsigned long fnv1a(const unsigned char *bytes, unsigned long size)
{
    /* The 32-bit FNV offset basis. testcard::pinTag starts from the same value, so both produce
       the same tag. */
    unsigned long hash = 2166136261UL;
    for (unsigned long i = 0; i < size; ++i) {
        hash ^= bytes[i];
        /* Multiplies by the 32-bit FNV prime and masks to 32 bits. With a 64-bit unsigned long the
           result then matches the wrapping quint32 arithmetic in pinTag, and always fits in eight
           hex digits. */
        hash = (hash * 16777619UL) & 0xffffffffUL;
    }
    return hash;
}

/* Appends one line per C_Login when ORVANE_TEST_CARD_LOG is set. It opens and closes the file each
   time, so lines from several processes sharing the log all land at its end. */
static void log_login(CK_USER_TYPE user, const unsigned char *pin, unsigned long size, CK_RV rv, long tries)
{
    const char *path = environment("ORVANE_TEST_CARD_LOG");
    if (path == NULL)
        return;
    char line[160];
    /* A NULL PIN is logged as "none". Otherwise the 16-byte buffer holds the eight hex digits of
       the hash. */
    char pinText[16] = "none";
    if (pin != NULL)
        snprintf(pinText, sizeof pinText, "%08lx", fnv1a(pin, size));
    snprintf(line, sizeof line, "C_Login user=%lu pin=%s rv=0x%lx tries=%ld\n", (unsigned long)user, pinText,
             (unsigned long)rv, tries);
    /* O_APPEND puts each write at the current end of the file, and mode 0600 applies only when the
       file is created. O_CLOEXEC keeps the descriptor out of programs the host starts. */
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    write_text(fd, line);
    close(fd);
}

/* These three inner results count as a wrong PIN and cost a try. Every other failure, such as a
   bad session or an already logged-in user, leaves the counter alone. */
static int wrong_pin(CK_RV rv)
{
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE;
}

/* With tries=3, max=3 and refusal INCORRECT, a wrong PIN returns CKR_PIN_INCORRECT and leaves 2,
   and a second leaves 1. The third leaves 0 and returns CKR_PIN_LOCKED. After that even the right
   PIN gets CKR_PIN_LOCKED without reaching the token, until a test rewrites the file. A good login
   at tries=2 restores 3. */
static CK_RV card_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG size)
{
    chatter("C_Login");
    /* The lock is held across the read, the inner login and the write, so two threads cannot both
       spend the same try. */
    pthread_mutex_lock(&g_lock);
    struct card_state state;
    const int counting = read_state(&state);
    CK_RV rv;
    /* A locked card refuses before the inner module is called, so SoftHSM2 never sees the PIN and
       the token's own state stays as it was. */
    if (counting && state.tries <= 0) {
        rv = CKR_PIN_LOCKED;
    } else {
        rv = g_inner->C_Login(session, user, pin, size);
        /* Only when counting: with the counter off, the inner result is returned as is and nothing
           is written. */
        if (counting && wrong_pin(rv)) {
            --state.tries;
            /* The try that brings the count to zero always answers CKR_PIN_LOCKED, whatever
               refusal says. Tries left before that get the configured code. */
            rv = state.tries <= 0 ? CKR_PIN_LOCKED : state.refusal;
            write_state(&state);
        } else if (counting && rv == CKR_OK && state.tries != state.max) {
            state.tries = state.max;
            write_state(&state);
        }
    }
    /* Logged under the lock, after the outcome is decided, so the logged rv is what the caller
       gets and tries is the count after this login. */
    log_login(user, pin, size, rv, state.tries);
    pthread_mutex_unlock(&g_lock);
    return rv;
}

/* Reports the counter through the three PIN flags, the way a card does. The rest of the token info
   is SoftHSM2's. */
static CK_RV card_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info)
{
    chatter("C_GetTokenInfo");
    /* The inner call runs outside the lock. Only the state read is serialised. */
    const CK_RV rv = g_inner->C_GetTokenInfo(slot, info);
    struct card_state state;
    pthread_mutex_lock(&g_lock);
    const int counting = read_state(&state);
    pthread_mutex_unlock(&g_lock);
    if (rv != CKR_OK || !counting)
        return rv;
    /* Clears whatever the inner module set for these three flags, so the counter alone decides
       them. */
    info->flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    /* With max=3: tries 0 gives LOCKED, tries 1 gives FINAL_TRY together with COUNT_LOW, tries 2
       gives COUNT_LOW, and 3 or more gives none of them. */
    if (state.tries <= 0)
        info->flags |= CKF_USER_PIN_LOCKED;
    else if (state.tries == 1)
        info->flags |= CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW;
    else if (state.tries < state.max)
        info->flags |= CKF_USER_PIN_COUNT_LOW;
    return CKR_OK;
}

/* Fails one chosen C_SignInit with CKR_DEVICE_ERROR before it reaches the token, so tests can
   simulate a card dropping out in the middle of a run. */
static CK_RV card_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    chatter("C_SignInit");
    struct card_state state;
    pthread_mutex_lock(&g_lock);
    /* The return value is ignored. With the counter off, failSignAt keeps its default of 0 and no
       call fails, although the count still advances. */
    read_state(&state);
    /* Incremented under the lock, so concurrent threads each get a distinct number. The first call
       is 1. */
    const long count = ++g_signInits;
    pthread_mutex_unlock(&g_lock);
    /* With fail-sign-at=2, the first call passes, the second fails without calling the inner
       module, and the third and later pass. */
    if (state.failSignAt > 0 && count == state.failSignAt)
        return CKR_DEVICE_ERROR;
    return g_inner->C_SignInit(session, mechanism, key);
}

/* Defines pass_<name> with the given parameter list. It announces the call through chatter and
   returns the inner module's result for the same arguments. Both lists are passed with their
   parentheses. */
#define PASS(name, params, args)                                                                                       \
    static CK_RV pass_##name params                                                                                    \
    {                                                                                                                  \
        chatter(#name);                                                                                                \
        return g_inner->name args;                                                                                     \
    }

/* One forwarder per PKCS#11 entry point that the card does not change. C_GetTokenInfo, C_Login,
   C_SignInit and C_GetFunctionList are left out here, and load_inner wires them separately. */
PASS(C_Initialize, (void *init_args), (init_args))
PASS(C_Finalize, (void *reserved), (reserved))
PASS(C_GetInfo, (CK_INFO * info), (info))
PASS(C_GetSlotList, (unsigned char token_present, CK_SLOT_ID *slot_list, unsigned long *count),
     (token_present, slot_list, count))
PASS(C_GetSlotInfo, (CK_SLOT_ID slot_id, CK_SLOT_INFO *info), (slot_id, info))
PASS(C_GetMechanismList, (CK_SLOT_ID slot_id, CK_MECHANISM_TYPE *mechanism_list, unsigned long *count),
     (slot_id, mechanism_list, count))
PASS(C_GetMechanismInfo, (CK_SLOT_ID slot_id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info), (slot_id, type, info))
PASS(C_InitToken, (CK_SLOT_ID slot_id, unsigned char *pin, unsigned long pin_len, unsigned char *label),
     (slot_id, pin, pin_len, label))
PASS(C_InitPIN, (CK_SESSION_HANDLE session, unsigned char *pin, unsigned long pin_len), (session, pin, pin_len))
PASS(C_SetPIN,
     (CK_SESSION_HANDLE session, unsigned char *old_pin, unsigned long old_len, unsigned char *new_pin,
      unsigned long new_len),
     (session, old_pin, old_len, new_pin, new_len))
PASS(C_OpenSession,
     (CK_SLOT_ID slot_id, CK_FLAGS flags, void *application, CK_NOTIFY notify, CK_SESSION_HANDLE *session),
     (slot_id, flags, application, notify, session))
PASS(C_CloseSession, (CK_SESSION_HANDLE session), (session))
PASS(C_CloseAllSessions, (CK_SLOT_ID slot_id), (slot_id))
PASS(C_GetSessionInfo, (CK_SESSION_HANDLE session, CK_SESSION_INFO *info), (session, info))
PASS(C_GetOperationState,
     (CK_SESSION_HANDLE session, unsigned char *operation_state, unsigned long *operation_state_len),
     (session, operation_state, operation_state_len))
PASS(C_SetOperationState,
     (CK_SESSION_HANDLE session, unsigned char *operation_state, unsigned long operation_state_len,
      CK_OBJECT_HANDLE encryption_key, CK_OBJECT_HANDLE authentiation_key),
     (session, operation_state, operation_state_len, encryption_key, authentiation_key))
PASS(C_Logout, (CK_SESSION_HANDLE session), (session))
PASS(C_CreateObject, (CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ, unsigned long count, CK_OBJECT_HANDLE *object),
     (session, templ, count, object))
PASS(C_CopyObject,
     (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE *templ, unsigned long count,
      CK_OBJECT_HANDLE *new_object),
     (session, object, templ, count, new_object))
PASS(C_DestroyObject, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object), (session, object))
PASS(C_GetObjectSize, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, unsigned long *size),
     (session, object, size))
PASS(C_GetAttributeValue,
     (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE *templ, unsigned long count),
     (session, object, templ, count))
PASS(C_SetAttributeValue,
     (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE *templ, unsigned long count),
     (session, object, templ, count))
PASS(C_FindObjectsInit, (CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ, unsigned long count), (session, templ, count))
PASS(C_FindObjects,
     (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *object, unsigned long max_object_count, unsigned long *object_count),
     (session, object, max_object_count, object_count))
PASS(C_FindObjectsFinal, (CK_SESSION_HANDLE session), (session))
PASS(C_EncryptInit, (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key),
     (session, mechanism, key))
PASS(C_Encrypt,
     (CK_SESSION_HANDLE session, unsigned char *data, unsigned long data_len, unsigned char *encrypted_data,
      unsigned long *encrypted_data_len),
     (session, data, data_len, encrypted_data, encrypted_data_len))
PASS(C_EncryptUpdate,
     (CK_SESSION_HANDLE session, unsigned char *part, unsigned long part_len, unsigned char *encrypted_part,
      unsigned long *encrypted_part_len),
     (session, part, part_len, encrypted_part, encrypted_part_len))
PASS(C_EncryptFinal,
     (CK_SESSION_HANDLE session, unsigned char *last_encrypted_part, unsigned long *last_encrypted_part_len),
     (session, last_encrypted_part, last_encrypted_part_len))
PASS(C_DecryptInit, (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key),
     (session, mechanism, key))
PASS(C_Decrypt,
     (CK_SESSION_HANDLE session, unsigned char *encrypted_data, unsigned long encrypted_data_len, unsigned char *data,
      unsigned long *data_len),
     (session, encrypted_data, encrypted_data_len, data, data_len))
PASS(C_DecryptUpdate,
     (CK_SESSION_HANDLE session, unsigned char *encrypted_part, unsigned long encrypted_part_len, unsigned char *part,
      unsigned long *part_len),
     (session, encrypted_part, encrypted_part_len, part, part_len))
PASS(C_DecryptFinal, (CK_SESSION_HANDLE session, unsigned char *last_part, unsigned long *last_part_len),
     (session, last_part, last_part_len))
PASS(C_DigestInit, (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism), (session, mechanism))
PASS(C_Digest,
     (CK_SESSION_HANDLE session, unsigned char *data, unsigned long data_len, unsigned char *digest,
      unsigned long *digest_len),
     (session, data, data_len, digest, digest_len))
PASS(C_DigestUpdate, (CK_SESSION_HANDLE session, unsigned char *part, unsigned long part_len),
     (session, part, part_len))
PASS(C_DigestKey, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key), (session, key))
PASS(C_DigestFinal, (CK_SESSION_HANDLE session, unsigned char *digest, unsigned long *digest_len),
     (session, digest, digest_len))
PASS(C_Sign,
     (CK_SESSION_HANDLE session, unsigned char *data, unsigned long data_len, unsigned char *signature,
      unsigned long *signature_len),
     (session, data, data_len, signature, signature_len))
PASS(C_SignUpdate, (CK_SESSION_HANDLE session, unsigned char *part, unsigned long part_len), (session, part, part_len))
PASS(C_SignFinal, (CK_SESSION_HANDLE session, unsigned char *signature, unsigned long *signature_len),
     (session, signature, signature_len))
PASS(C_SignRecoverInit, (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key),
     (session, mechanism, key))
PASS(C_SignRecover,
     (CK_SESSION_HANDLE session, unsigned char *data, unsigned long data_len, unsigned char *signature,
      unsigned long *signature_len),
     (session, data, data_len, signature, signature_len))
PASS(C_VerifyInit, (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key),
     (session, mechanism, key))
PASS(C_Verify,
     (CK_SESSION_HANDLE session, unsigned char *data, unsigned long data_len, unsigned char *signature,
      unsigned long signature_len),
     (session, data, data_len, signature, signature_len))
PASS(C_VerifyUpdate, (CK_SESSION_HANDLE session, unsigned char *part, unsigned long part_len),
     (session, part, part_len))
PASS(C_VerifyFinal, (CK_SESSION_HANDLE session, unsigned char *signature, unsigned long signature_len),
     (session, signature, signature_len))
PASS(C_VerifyRecoverInit, (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key),
     (session, mechanism, key))
PASS(C_VerifyRecover,
     (CK_SESSION_HANDLE session, unsigned char *signature, unsigned long signature_len, unsigned char *data,
      unsigned long *data_len),
     (session, signature, signature_len, data, data_len))
PASS(C_DigestEncryptUpdate,
     (CK_SESSION_HANDLE session, unsigned char *part, unsigned long part_len, unsigned char *encrypted_part,
      unsigned long *encrypted_part_len),
     (session, part, part_len, encrypted_part, encrypted_part_len))
PASS(C_DecryptDigestUpdate,
     (CK_SESSION_HANDLE session, unsigned char *encrypted_part, unsigned long encrypted_part_len, unsigned char *part,
      unsigned long *part_len),
     (session, encrypted_part, encrypted_part_len, part, part_len))
PASS(C_SignEncryptUpdate,
     (CK_SESSION_HANDLE session, unsigned char *part, unsigned long part_len, unsigned char *encrypted_part,
      unsigned long *encrypted_part_len),
     (session, part, part_len, encrypted_part, encrypted_part_len))
PASS(C_DecryptVerifyUpdate,
     (CK_SESSION_HANDLE session, unsigned char *encrypted_part, unsigned long encrypted_part_len, unsigned char *part,
      unsigned long *part_len),
     (session, encrypted_part, encrypted_part_len, part, part_len))
PASS(C_GenerateKey,
     (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_ATTRIBUTE *templ, unsigned long count,
      CK_OBJECT_HANDLE *key),
     (session, mechanism, templ, count, key))
PASS(C_GenerateKeyPair,
     (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_ATTRIBUTE *public_key_template,
      unsigned long public_key_attribute_count, CK_ATTRIBUTE *private_key_template,
      unsigned long private_key_attribute_count, CK_OBJECT_HANDLE *public_key, CK_OBJECT_HANDLE *private_key),
     (session, mechanism, public_key_template, public_key_attribute_count, private_key_template,
      private_key_attribute_count, public_key, private_key))
PASS(C_WrapKey,
     (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE wrapping_key, CK_OBJECT_HANDLE key,
      unsigned char *wrapped_key, unsigned long *wrapped_key_len),
     (session, mechanism, wrapping_key, key, wrapped_key, wrapped_key_len))
PASS(C_UnwrapKey,
     (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE unwrapping_key, unsigned char *wrapped_key,
      unsigned long wrapped_key_len, CK_ATTRIBUTE *templ, unsigned long attribute_count, CK_OBJECT_HANDLE *key),
     (session, mechanism, unwrapping_key, wrapped_key, wrapped_key_len, templ, attribute_count, key))
PASS(C_DeriveKey,
     (CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE base_key, CK_ATTRIBUTE *templ,
      unsigned long attribute_count, CK_OBJECT_HANDLE *key),
     (session, mechanism, base_key, templ, attribute_count, key))
PASS(C_SeedRandom, (CK_SESSION_HANDLE session, unsigned char *seed, unsigned long seed_len), (session, seed, seed_len))
PASS(C_GenerateRandom, (CK_SESSION_HANDLE session, unsigned char *random_data, unsigned long random_len),
     (session, random_data, random_len))
PASS(C_GetFunctionStatus, (CK_SESSION_HANDLE session), (session))
PASS(C_CancelFunction, (CK_SESSION_HANDLE session), (session))
PASS(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID *slot, void *reserved), (flags, slot, reserved))

static CK_RV load_inner(void)
{
    /* Loads once per process. Later calls keep the inner module and table already in place. */
    if (g_inner != NULL)
        return CKR_OK;
    const char *path = environment("ORVANE_TEST_CARD_MODULE");
    /* RTLD_NOW resolves all of the inner module's symbols at load, so a broken module fails here.
       RTLD_LOCAL keeps its symbols, including its own C_GetFunctionList, out of global lookup. */
    void *library = dlopen(path != NULL ? path : DEFAULT_INNER_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL)
        return CKR_GENERAL_ERROR;
    /* The inner module fills g_inner with a pointer to its own table. A missing symbol, a failing
       call or a NULL table all become CKR_GENERAL_ERROR. */
    CK_C_GetFunctionList getList = (CK_C_GetFunctionList)dlsym(library, "C_GetFunctionList");
    if (getList == NULL || getList(&g_inner) != CKR_OK || g_inner == NULL)
        return CKR_GENERAL_ERROR;
    /* Advertises the inner module's interface version as this table's version. */
    g_list.version = g_inner->version;
    g_list.C_Initialize = pass_C_Initialize;
    g_list.C_Finalize = pass_C_Finalize;
    g_list.C_GetInfo = pass_C_GetInfo;
    /* Points back at this module's exported function, so a caller that asks the table for the list
       again gets this wrapper's table, not SoftHSM2's. */
    g_list.C_GetFunctionList = C_GetFunctionList;
    g_list.C_GetSlotList = pass_C_GetSlotList;
    g_list.C_GetSlotInfo = pass_C_GetSlotInfo;
    /* One of the three entries that does more than forward: it overrides the PIN flags. */
    g_list.C_GetTokenInfo = card_GetTokenInfo;
    g_list.C_GetMechanismList = pass_C_GetMechanismList;
    g_list.C_GetMechanismInfo = pass_C_GetMechanismInfo;
    g_list.C_InitToken = pass_C_InitToken;
    g_list.C_InitPIN = pass_C_InitPIN;
    g_list.C_SetPIN = pass_C_SetPIN;
    g_list.C_OpenSession = pass_C_OpenSession;
    g_list.C_CloseSession = pass_C_CloseSession;
    g_list.C_CloseAllSessions = pass_C_CloseAllSessions;
    g_list.C_GetSessionInfo = pass_C_GetSessionInfo;
    g_list.C_GetOperationState = pass_C_GetOperationState;
    g_list.C_SetOperationState = pass_C_SetOperationState;
    /* Logins go through the counter. */
    g_list.C_Login = card_Login;
    g_list.C_Logout = pass_C_Logout;
    g_list.C_CreateObject = pass_C_CreateObject;
    g_list.C_CopyObject = pass_C_CopyObject;
    g_list.C_DestroyObject = pass_C_DestroyObject;
    g_list.C_GetObjectSize = pass_C_GetObjectSize;
    g_list.C_GetAttributeValue = pass_C_GetAttributeValue;
    g_list.C_SetAttributeValue = pass_C_SetAttributeValue;
    g_list.C_FindObjectsInit = pass_C_FindObjectsInit;
    g_list.C_FindObjects = pass_C_FindObjects;
    g_list.C_FindObjectsFinal = pass_C_FindObjectsFinal;
    g_list.C_EncryptInit = pass_C_EncryptInit;
    g_list.C_Encrypt = pass_C_Encrypt;
    g_list.C_EncryptUpdate = pass_C_EncryptUpdate;
    g_list.C_EncryptFinal = pass_C_EncryptFinal;
    g_list.C_DecryptInit = pass_C_DecryptInit;
    g_list.C_Decrypt = pass_C_Decrypt;
    g_list.C_DecryptUpdate = pass_C_DecryptUpdate;
    g_list.C_DecryptFinal = pass_C_DecryptFinal;
    g_list.C_DigestInit = pass_C_DigestInit;
    g_list.C_Digest = pass_C_Digest;
    g_list.C_DigestUpdate = pass_C_DigestUpdate;
    g_list.C_DigestKey = pass_C_DigestKey;
    g_list.C_DigestFinal = pass_C_DigestFinal;
    /* Sign initialisations go through the failure counter. */
    g_list.C_SignInit = card_SignInit;
    g_list.C_Sign = pass_C_Sign;
    g_list.C_SignUpdate = pass_C_SignUpdate;
    g_list.C_SignFinal = pass_C_SignFinal;
    g_list.C_SignRecoverInit = pass_C_SignRecoverInit;
    g_list.C_SignRecover = pass_C_SignRecover;
    g_list.C_VerifyInit = pass_C_VerifyInit;
    g_list.C_Verify = pass_C_Verify;
    g_list.C_VerifyUpdate = pass_C_VerifyUpdate;
    g_list.C_VerifyFinal = pass_C_VerifyFinal;
    g_list.C_VerifyRecoverInit = pass_C_VerifyRecoverInit;
    g_list.C_VerifyRecover = pass_C_VerifyRecover;
    g_list.C_DigestEncryptUpdate = pass_C_DigestEncryptUpdate;
    g_list.C_DecryptDigestUpdate = pass_C_DecryptDigestUpdate;
    g_list.C_SignEncryptUpdate = pass_C_SignEncryptUpdate;
    g_list.C_DecryptVerifyUpdate = pass_C_DecryptVerifyUpdate;
    g_list.C_GenerateKey = pass_C_GenerateKey;
    g_list.C_GenerateKeyPair = pass_C_GenerateKeyPair;
    g_list.C_WrapKey = pass_C_WrapKey;
    g_list.C_UnwrapKey = pass_C_UnwrapKey;
    g_list.C_DeriveKey = pass_C_DeriveKey;
    g_list.C_SeedRandom = pass_C_SeedRandom;
    g_list.C_GenerateRandom = pass_C_GenerateRandom;
    g_list.C_GetFunctionStatus = pass_C_GetFunctionStatus;
    g_list.C_CancelFunction = pass_C_CancelFunction;
    g_list.C_WaitForSlotEvent = pass_C_WaitForSlotEvent;
    return CKR_OK;
}

/* The exported entry point that PKCS#11 loaders look up. chatter runs before the argument check,
   so even a bad call is announced. */
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    chatter("C_GetFunctionList");
    /* A NULL out-pointer is refused before the inner module is loaded. */
    if (list == NULL)
        return CKR_ARGUMENTS_BAD;
    /* The inner module loads on the first request. If it cannot load, the caller gets the error
       and no table. */
    const CK_RV rv = load_inner();
    if (rv != CKR_OK)
        return rv;
    *list = &g_list;
    /* Every caller gets the address of the same static table. */
    return CKR_OK;
}
