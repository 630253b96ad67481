/* The C interface of the model runtime: reference-counted string objects, per-thread
 * autorelease pools, the eight job entry points and the build information.
 *
 * Ownership: a string object starts with one reference owned by its creator. Whoever holds a
 * reference releases it; the bytes are freed with the last reference. An entry point retains its
 * argument while it runs and returns a new reply object autoreleased into the calling thread's
 * innermost pool; a caller that keeps the reply beyond that pool retains it first.
 *
 * Thread: every function may be called from any thread. Reference counts are atomic; a pool
 * belongs to the thread that pushed it and must be popped on that thread. An object
 * autoreleased while the thread has no pool open is released when the thread exits. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarnikString TarnikString;
typedef struct TarnikAutoreleasePool TarnikAutoreleasePool;

/* A new string object holding a copy of `length` bytes (NULL with length 0 gives the empty
 * string); one reference, owned by the caller. Never returns NULL. */
TarnikString* tarnik_string_create(const uint8_t* bytes, size_t length);
/* Adds a reference and returns the same object; NULL is ignored. */
TarnikString* tarnik_string_retain(TarnikString* string);
/* Drops a reference, freeing the object with its last one; NULL is ignored. */
void tarnik_string_release(TarnikString* string);
/* The object's bytes (not NUL-terminated, never NULL) and their count; valid while a reference
 * is held. A NULL object reads as empty. */
const uint8_t* tarnik_string_bytes(const TarnikString* string);
size_t tarnik_string_length(const TarnikString* string);
/* The current number of references, for diagnostics and tests (0 for NULL). */
size_t tarnik_string_retain_count(const TarnikString* string);
/* Hands one reference to the calling thread's innermost pool, which releases it when popped;
 * returns the same object. */
TarnikString* tarnik_string_autorelease(TarnikString* string);

/* Opens a pool on the calling thread; pools nest. */
TarnikAutoreleasePool* tarnik_autorelease_pool_push(void);
/* Closes `pool` and every pool opened after it on this thread, releasing what they hold. A
 * pool that is not open on this thread is ignored. */
void tarnik_autorelease_pool_pop(TarnikAutoreleasePool* pool);

/* Build information: the backend name "tarnik" and the package revision. Static texts. */
const char* tarnik_build_backend(void);
const char* tarnik_build_revision(void);

/* The job entry points. Each takes the request JSON and answers every outcome, failure
 * included, with a new autoreleased reply envelope; none returns NULL. Each runs its job on the
 * calling thread and blocks until it ends, so call them only from threads that may block. */
TarnikString* tarnik_whisper_run(TarnikString* request);
TarnikString* tarnik_parakeet_run(TarnikString* request);
TarnikString* tarnik_f5tts_run(TarnikString* request);
TarnikString* tarnik_chatterbox_run(TarnikString* request);
TarnikString* tarnik_w2v2_align_run(TarnikString* request);
TarnikString* tarnik_gemma3_run(TarnikString* request);
TarnikString* tarnik_disfluency_bert_run(TarnikString* request);
TarnikString* tarnik_silero_vad_run(TarnikString* request);

#ifdef __cplusplus
}
#endif
