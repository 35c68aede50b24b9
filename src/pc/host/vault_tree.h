// What a commit of the vault holds, as the station asks it: the blob of
// each path (for the check before the port opens) and the part names of
// its programs (for a request's answer). Each is made once in full, then
// moved from one commit to the next by what changed between them, so a
// release of a few files costs a few files' work, whatever the library's size.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <unordered_map>

namespace vault_tree {

struct Blobs {
    std::string commit;
    std::unordered_map<std::string, std::string> by_path;  // path -> blob id
};

using PartNames = std::set<std::string>;  // in capitals

struct Parts {
    std::string commit;
    std::unordered_map<std::string, std::string> by_path;  // path -> part name
    std::shared_ptr<const PartNames> names = std::make_shared<PartNames>();
};

// The blobs of commit, from previous when it holds another commit.
std::shared_ptr<const Blobs> blobs_at(const std::string& clone, const std::string& commit,
                                      const std::shared_ptr<const Blobs>& previous);
// The part names of commit, from previous likewise.
Parts parts_at(const std::string& clone, const std::string& commit, const Parts& previous);

std::string capitals(std::string s);

}  // namespace vault_tree
