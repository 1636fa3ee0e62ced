// The archive step of the support report, on libzip: a standard zip of a folder's tree, entries
// under the folder's own name, Unix modes kept so that an unpacked report stays private.
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "DuvelaBase/SystemErrorText.h"
#include "DuvelaCommon/SupportReport.h"

namespace duvela::SupportReport {

namespace {

namespace fs = std::filesystem;

struct Item {
    fs::path path;
    std::string name;  // inside the archive; folders end in "/"
    bool folder = false;
};

// The tree in a stable order (names ascending, each folder before its contents); links and other
// special files are left out.
void collect(const fs::path& folder, const std::string& prefix, std::vector<Item>& items,
             int depth = 0) {
    if (depth > 64) return;
    std::vector<fs::directory_entry> children;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        children.push_back(*it);
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });
    for (const auto& child : children) {
        const auto status = child.symlink_status(error);
        if (error) continue;
        const std::string name = prefix + child.path().filename().string();
        if (fs::is_directory(status)) {
            items.push_back(Item{child.path(), name + "/", true});
            collect(child.path(), name + "/", items, depth + 1);
        } else if (fs::is_regular_file(status)) {
            items.push_back(Item{child.path(), name, false});
        }
    }
}

// A system error (the disk full, a folder gone) in the application's language; the library's own
// errors by their number.
std::string errorText(zip_error_t* error) {
    if (zip_error_system_type(error) == ZIP_ET_SYS)
        return systemErrorText(zip_error_code_system(error));
    return "libzip のエラー " + std::to_string(zip_error_code_zip(error));
}

std::string errorText(zip_t* archive) {
    return errorText(zip_get_error(archive));
}

}  // namespace

std::expected<void, ZipFailed> zipFolder(const std::filesystem::path& folder,
                                         const std::filesystem::path& archive) {
    std::error_code ignored;
    fs::remove(archive, ignored);

    int openError = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &openError);
    if (!zip) {
        zip_error_t error;
        zip_error_init_with_code(&error, openError);
        std::string reason = errorText(&error);
        zip_error_fini(&error);
        return std::unexpected(ZipFailed{std::move(reason)});
    }

    const std::string root = folder.filename().string() + "/";
    std::vector<Item> items{Item{folder, root, true}};
    collect(folder, root, items);

    const auto fail = [&](std::string reason) -> std::expected<void, ZipFailed> {
        zip_discard(zip);
        fs::remove(archive, ignored);
        return std::unexpected(ZipFailed{std::move(reason)});
    };
    for (const auto& item : items) {
        zip_int64_t index;
        if (item.folder) {
            index = zip_dir_add(zip, item.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The file is read to its end when the archive is written, at zip_close.
            zip_source_t* source = zip_source_file(zip, item.path.c_str(), 0, -1);
            if (!source) return fail(errorText(zip));
            index = zip_file_add(zip, item.name.c_str(), source, ZIP_FL_ENC_UTF_8);
            if (index < 0) zip_source_free(source);
        }
        if (index < 0) return fail(errorText(zip));
        const zip_uint32_t mode = (item.folder ? S_IFDIR | 0700u : S_IFREG | 0600u) << 16;
        zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         mode);
    }
    if (zip_close(zip) != 0) return fail(errorText(zip));
    ::chmod(archive.c_str(), 0600);
    return {};
}

}  // namespace duvela::SupportReport
