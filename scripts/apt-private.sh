# Sourced by the setup scripts: a private apt configuration that can see
# newer suites (trixie, sid) for source packages and single .debs, without
# touching the system's own sources, lists or candidates.
# Usage: apt_private_init DIR; then run apt-get with APT_CONFIG="$APT_PRIVATE_CONF".

apt_private_init() {
    local dir=$1
    mkdir -p "$dir/lists/partial" "$dir/archives/partial" "$dir/sources.d"
    cat >"$dir/sources.list" <<SRC
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian sid main
SRC
    cat >"$dir/apt.conf" <<CONF
Dir::Etc::SourceList "$dir/sources.list";
Dir::Etc::SourceParts "$dir/sources.d";
Dir::State::Lists "$dir/lists";
Dir::Cache "$dir/cache";
Dir::Cache::Archives "$dir/archives";
Acquire::Check-Valid-Until "false";
Acquire::Check-Date "false";
Acquire::Languages "none";
Acquire::IndexTargets::deb::DEP-11 { DefaultEnabled "false"; };
Acquire::IndexTargets::deb::DEP-11-icons { DefaultEnabled "false"; };
Acquire::IndexTargets::deb::DEP-11-icons-small { DefaultEnabled "false"; };
APT::Get::AllowUnauthenticated "false";
CONF
    mkdir -p "$dir/cache"
    APT_PRIVATE_CONF="$dir/apt.conf"
    export APT_PRIVATE_CONF
    # Lists are refreshed at most once a day; a stale cache is fine for pinned downloads.
    local stamp="$dir/lists/.updated"
    if [ ! -f "$stamp" ] || [ -n "$(find "$stamp" -mmin +1440 2>/dev/null)" ]; then
        APT_CONFIG="$APT_PRIVATE_CONF" apt-get -q update -o APT::Update::Error-Mode=any >/dev/null
        touch "$stamp"
    fi
}
