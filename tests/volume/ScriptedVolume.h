// A volume activated against the fake service, with the service's answers routed by op, for
// the tests of the operations that run after activation (lookup, attributes, listings).
//
//   ScriptedVolume scripted;
//   scripted.answer("lookup", [](const FakeRequest&) { return FakeReply::success(...); });
//   auto [item, name, error] = scripted.lookup("a.txt", scripted.root);
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "fskit/volume/VelmoraVolume.h"
#include "tests/support/FakeFileService.h"
#include "tests/volume/VolumeTestSupport.h"

namespace velmora::testing {

using ItemNameRecorder = ReplyRecorder<std::shared_ptr<FSItem>, std::optional<FSFileName>, FSError>;
using AttributesRecorder = ReplyRecorder<std::optional<FSItemAttributes>, FSError>;

inline nlohmann::json attributesJSON(const FSBridgeAttributes& attributes) {
  return nlohmann::json::parse(attributes.encode());
}

class ScriptedVolume {
 public:
  using Answer = std::function<FakeReply(const FakeRequest&)>;

 private:
  // Declared first: the service's threads read them until the service has stopped.
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;

 public:
  explicit ScriptedVolume(VolumeTiming timing = {}) {
    service.setHandler([this](const FakeRequest& request) {
      Answer answer;
      {
        std::lock_guard guard(mutex_);
        auto it = answers_.find(request.op());
        if (it != answers_.end()) answer = it->second;
      }
      if (answer) return answer(request);
      if (request.op() == "getattr" && request.json.value("inode", 0) == 1) {
        return FakeReply::success({{"node", nodeJSON(1, 1, "dir")}});
      }
      if (request.op() == "statfs") return FakeReply::success({{"stat", statJSON(4096, 100, 40, 65536)}});
      return FakeReply::success();
    });
    volume = std::make_shared<VelmoraVolume>(std::make_shared<FSBridgeClient>(service.configuration()),
                                             UUID::random(), false, std::move(timing));
    auto reply = ItemRecorder::make();
    volume->activate(FSTaskOptions{}, reply->handler());
    auto [item, error] = reply->first();
    EXPECT_EQ(error, std::nullopt);
    root = item;
    expectSettled(*volume);
  }

  // Routes requests with this op to `answer` (replacing an earlier route); other ops get a
  // plain success.
  void answer(const std::string& op, Answer answer) {
    std::lock_guard guard(mutex_);
    answers_[op] = std::move(answer);
  }

  std::tuple<std::shared_ptr<FSItem>, std::optional<FSFileName>, FSError> lookup(
      const FSFileName& name, const std::shared_ptr<FSItem>& directory) {
    auto reply = ItemNameRecorder::make();
    volume->lookupItem(name, directory, reply->handler());
    auto result = reply->first();
    expectSettled(*volume);
    EXPECT_EQ(reply->count(), 1u);
    return result;
  }
  std::tuple<std::shared_ptr<FSItem>, std::optional<FSFileName>, FSError> lookup(
      const std::string& name, const std::shared_ptr<FSItem>& directory) {
    return lookup(FSFileName(name), directory);
  }

  // Looks a name up that the service answers with `node` (for items other tests need).
  std::shared_ptr<FSItem> retained(const std::string& name, const std::shared_ptr<FSItem>& directory,
                                   const nlohmann::json& node) {
    answer("lookup", [node](const FakeRequest&) { return FakeReply::success({{"node", node}}); });
    auto [item, found, error] = lookup(name, directory);
    EXPECT_EQ(error, std::nullopt);
    return item;
  }

  std::tuple<std::optional<FSItemAttributes>, FSError> attributes(const FSItemGetAttributesRequest& desired,
                                                                  const std::shared_ptr<FSItem>& item) {
    auto reply = AttributesRecorder::make();
    volume->getAttributes(desired, item, reply->handler());
    auto result = reply->first();
    expectSettled(*volume);
    EXPECT_EQ(reply->count(), 1u);
    return result;
  }

  // Requests sent after activation.
  std::vector<FakeRequest> requestsSinceActivation() const {
    auto all = service.requests();
    return {all.begin() + std::min<size_t>(2, all.size()), all.end()};
  }

  FakeFileService service;
  std::shared_ptr<VelmoraVolume> volume;
  std::shared_ptr<FSItem> root;
};

}  // namespace velmora::testing
