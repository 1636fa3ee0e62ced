/*
 * Finds the animation switch once, at construction, and reads its value at each query. If the
 * schema source, the schema or the key is missing, the settings pointer stays null and the answer
 * is that motion is not reduced.
 */
#include "Platform/Motion/LinuxMotionPreference.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

namespace duvela::platform {

struct LinuxMotionPreference::Settings {
    GSettings* settings = nullptr;
    ~Settings() {
        if (settings) g_object_unref(settings);
    }
};

LinuxMotionPreference::LinuxMotionPreference(Source source)
    : settings_(std::make_unique<Settings>()) {
    // g_settings_new aborts the program on a schema or key it does not know: look both up first.
    GSettingsSchemaSource* schemas = nullptr;
    if (source.schemaDirectory) {
        schemas = g_settings_schema_source_new_from_directory(source.schemaDirectory->c_str(),
                                                              nullptr, TRUE, nullptr);
    } else if (GSettingsSchemaSource* installed = g_settings_schema_source_get_default()) {
        // The default source is only borrowed; taking a reference lets the one unref below serve
        // both branches.
        schemas = g_settings_schema_source_ref(installed);
    }
    if (!schemas) return;
    GSettingsSchema* found = g_settings_schema_source_lookup(schemas, schema, TRUE);
    g_settings_schema_source_unref(schemas);
    if (!found) return;
    if (g_settings_schema_has_key(found, key)) {
        GSettingsBackend* backend =
            source.keyFile ? g_keyfile_settings_backend_new(source.keyFile->c_str(), "/", nullptr)
                           : nullptr;
        // A null backend means the desktop's own. The new object holds its own references, so the
        // local ones are dropped.
        settings_->settings = g_settings_new_full(found, backend, nullptr);
        if (backend) g_object_unref(backend);
    }
    g_settings_schema_unref(found);
}

// Defined here, where `Settings` is complete, as the unique_ptr needs to delete it.
LinuxMotionPreference::~LinuxMotionPreference() = default;

bool LinuxMotionPreference::reducesMotion() const {
    if (!settings_->settings) return false;
    // Inverted: the key says whether animations are on.
    return !g_settings_get_boolean(settings_->settings, key);
}

}  // namespace duvela::platform
