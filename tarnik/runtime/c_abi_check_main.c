/* Drives the runtime's entry points from C through the public header alone: string objects,
 * pools, every entry point with a request it cannot decode, and the build information. */
#include <stdio.h>
#include <string.h>

#include "tarnik/bridge/tarnik_bridge.h"

static int failures = 0;

static void check(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

static int text_equals(const TarnikString* s, const char* expected) {
    size_t n = strlen(expected);
    return tarnik_string_length(s) == n && memcmp(tarnik_string_bytes(s), expected, n) == 0;
}

typedef TarnikString* (*EntryPoint)(TarnikString*);

int main(void) {
    static const struct {
        EntryPoint entry;
        const char* reply;
    } cases[] = {
        {tarnik_whisper_run,
         "{\"error\":{\"code\":\"whisper_run_failed\",\"message\":\"missing required key `input`\"},\"ok\":false}"},
        {tarnik_parakeet_run,
         "{\"error\":{\"code\":\"parakeet_run_failed\",\"message\":\"missing required key `input`\"},\"ok\":false}"},
        {tarnik_f5tts_run,
         "{\"error\":{\"code\":\"f5tts_run_failed\",\"message\":\"missing required key `inputText`\"},\"ok\":false}"},
        {tarnik_chatterbox_run,
         "{\"error\":{\"code\":\"chatterbox_run_failed\",\"message\":\"missing required key `inputText`\"},"
         "\"ok\":false}"},
        {tarnik_w2v2_align_run,
         "{\"error\":{\"code\":\"w2v2_align_run_failed\",\"message\":\"missing required key `modelDir`\"},"
         "\"ok\":false}"},
        {tarnik_gemma3_run,
         "{\"error\":{\"code\":\"gemma3_run_failed\",\"message\":\"missing required key `model`\"},\"ok\":false}"},
        {tarnik_disfluency_bert_run,
         "{\"error\":{\"code\":\"disfluency_bert_run_failed\",\"message\":\"missing required key `modelDir`\"},"
         "\"ok\":false}"},
        {tarnik_silero_vad_run,
         "{\"error\":{\"code\":\"silero_vad_run_failed\",\"message\":\"missing required key `input`\"},"
         "\"ok\":false}"},
    };
    const char* body = "{}";
    TarnikString* request = tarnik_string_create((const uint8_t*)body, strlen(body));
    check(tarnik_string_retain_count(request) == 1, "a new string object has one reference");

    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        TarnikAutoreleasePool* pool = tarnik_autorelease_pool_push();
        TarnikString* reply = tarnik_string_retain(cases[i].entry(request));
        check(tarnik_string_retain_count(reply) == 2, "the reply is autoreleased and retained once by us");
        tarnik_autorelease_pool_pop(pool);
        check(tarnik_string_retain_count(reply) == 1, "after the pool the caller holds the only reference");
        check(tarnik_string_retain_count(request) == 1, "the entry point gave back its hold on the request");
        if (!text_equals(reply, cases[i].reply)) {
            fprintf(stderr, "reply %zu: %.*s\n", i, (int)tarnik_string_length(reply),
                    (const char*)tarnik_string_bytes(reply));
            check(0, "reply text");
        }
        tarnik_string_release(reply);
    }
    tarnik_string_release(request);

    check(strcmp(tarnik_build_backend(), "tarnik") == 0, "backend");
    check(strcmp(tarnik_build_revision(), "0.1.5") == 0, "revision");

    TarnikString* empty = tarnik_string_create(NULL, 0);
    check(tarnik_string_length(empty) == 0 && tarnik_string_bytes(empty) != NULL, "empty string object");
    tarnik_string_release(empty);
    if (failures == 0) printf("c abi: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
